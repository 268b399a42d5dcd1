import QtQuick
import QtQuick.Controls
import Mindloom.Chat
import Mindloom.Desktop

// One tile of the detail sheet's media strip: the type's symbol on a 120-point square, the
// type's label, the link as written and "Open in Browser". Nothing is loaded from the link;
// the square and the button hand it to the desktop's opener when it may be opened.
Rectangle {
    id: tile

    property string url
    property string symbol
    property string label

    implicitWidth: column.implicitWidth + 24
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: Theme.controlBackground
    border.color: Theme.tint("#000000", 0.1)

    Column {
        id: column

        anchors.centerIn: parent
        spacing: 12

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120
            height: 120
            radius: 8
            color: Theme.tint(Theme.gray, 0.1)
            SymbolIcon {
                anchors.centerIn: parent
                symbol: tile.symbol
                size: 40
                color: Theme.secondaryText
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: ChatPresentation.openMediaURL(tile.url)
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 4
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: tile.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                font.weight: Font.Medium
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 120)
                text: tile.url
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Open in Browser"
            font.pixelSize: Theme.captionSize
            onClicked: ChatPresentation.openMediaURL(tile.url)
        }
    }
}
