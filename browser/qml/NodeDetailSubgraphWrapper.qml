import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The sheet of a chosen node, open while the node list has one: "Loading node details..." until
// its neighbourhood is read, then the node's page. Closing the sheet any way closes the page.
Popup {
    id: sheet

    property NodeDetailViewModel page

    objectName: "nodeDetailSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    visible: page !== null
    Overlay.modal: Rectangle { color: Theme.dim }
    // The page asks for at least 600 × 500; the loading view for no size of its own.
    width: page && !page.isLoading ? Math.min(Math.max(600, parent.width * 0.8), parent.width - 40)
                                   : Math.min(320, parent.width - 40)
    height: page && !page.isLoading ? Math.min(Math.max(500, parent.height * 0.85), parent.height - 40)
                                    : Math.min(160, parent.height - 40)

    onClosed: if (page) page.close()

    background: Rectangle {
        color: Theme.windowBackground
        radius: 10
        border.color: Theme.separator
    }

    contentItem: Item {
        ColumnLayout {
            visible: sheet.page !== null && sheet.page.isLoading
            anchors.centerIn: parent
            spacing: 16
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: visible
            }
            Label {
                text: "Loading node details..."
                font.pixelSize: Theme.subheadlineSize
                color: Theme.secondaryText
            }
        }

        // qmllint disable unqualified
        // (Components below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
        // tells it otherwise comes with Qt 6.5.)
        Loader {
            anchors.fill: parent
            active: sheet.page !== null && !sheet.page.isLoading
            sourceComponent: NodeDetailView {
                page: sheet.page
            }
        }
        // qmllint enable unqualified
    }
}
