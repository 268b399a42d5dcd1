import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// The card of the node selected in the 3D graph: its kind as a tinted badge, a close button,
// its label (two lines at most) and its summary (five lines at most), or an italic note when it
// has none.
Control {
    id: card

    required property string badgeText
    required property string colorName
    required property string title
    required property string description
    required property bool descriptionIsPlaceholder

    signal closeRequested

    padding: 16

    // No blur behind: a fill and a soft offset shadow stand in for the material. The fill is
    // opaque, as the 3D graph's labels behind the card would show through a translucent one and
    // blur its text.
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 5
            anchors.bottomMargin: -5
            radius: 16
            color: Qt.rgba(0, 0, 0, 0.1)
        }
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: Theme.windowBackground
            border.color: Theme.separator
        }
    }

    contentItem: ColumnLayout {
        spacing: 12

        RowLayout {
            Layout.fillWidth: true

            Label {
                objectName: "nodeCardBadge"
                text: card.badgeText
                font.pixelSize: Theme.captionSize
                font.bold: true
                color: Theme.standardColor(card.colorName)
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                background: Rectangle {
                    radius: 4
                    color: Theme.tint(Theme.standardColor(card.colorName), 0.2)
                }
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                objectName: "nodeCardCloseButton"
                implicitWidth: Theme.title2Size
                implicitHeight: Theme.title2Size
                onClicked: card.closeRequested()
                contentItem: SymbolIcon {
                    symbol: "xmark.circle.fill"
                    size: Theme.title2Size
                    color: Theme.gray
                }
            }
        }
        Label {
            objectName: "nodeCardTitle"
            Layout.fillWidth: true
            text: card.title
            textFormat: Text.PlainText
            font.pixelSize: Theme.title3Size
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Label {
            objectName: "nodeCardDescription"
            Layout.fillWidth: true
            text: card.description
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            font.italic: card.descriptionIsPlaceholder
            color: Theme.secondaryText
            wrapMode: Text.Wrap
            maximumLineCount: 5
            elide: Text.ElideRight
        }
    }
}
