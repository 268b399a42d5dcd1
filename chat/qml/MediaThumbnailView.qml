import QtQuick
import QtQuick.Controls
import Mindloom.Chat
import Mindloom.Desktop

// One media link of a card: its type's symbol on a 70-point tile and its type's label. A
// click opens the link when it may be opened. Nothing is loaded from the link.
Item {
    id: thumbnail

    property string url
    property string symbol
    property string label

    implicitWidth: Math.max(70, caption.implicitWidth)
    implicitHeight: column.implicitHeight

    Column {
        id: column

        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 70
            height: 70
            radius: 6
            color: Theme.tint(Theme.gray, 0.1)
            SymbolIcon {
                anchors.centerIn: parent
                symbol: thumbnail.symbol
                size: Theme.titleSize
                color: Theme.secondaryText
            }
        }
        Label {
            id: caption

            anchors.horizontalCenter: parent.horizontalCenter
            text: thumbnail.label
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption2Size
            color: Theme.secondaryText
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: ChatPresentation.openMediaURL(thumbnail.url)
    }
}
