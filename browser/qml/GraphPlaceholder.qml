import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The content of the two graph modes: "Loading graph..." until the graph is read (asking for it
// each time it comes on screen), then the place where the 3D graph and the web chart will stand.
Item {
    id: root

    required property KnowledgeBaseDetailViewModel screen
    required property string modeTitle

    Component.onCompleted: if (!screen.hasGraph) screen.loadGraph()

    ColumnLayout {
        objectName: "graphLoading"
        visible: !root.screen.hasGraph
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: visible
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            scale: 1.2
        }
        Label {
            text: "Loading graph..."
            font.pixelSize: Theme.headlineSize
            color: Theme.secondaryText
        }
    }

    ColumnLayout {
        objectName: "graphPlaceholder"
        visible: root.screen.hasGraph
        anchors.centerIn: parent
        spacing: 12
        SymbolIcon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "network"
            size: 48
            color: Theme.secondaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: root.modeTitle
            font.pixelSize: Theme.title2Size
            font.bold: true
            color: Theme.secondaryText
        }
    }
}
