import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// The similarity of the detail sheet's hit, with one decimal, under its caption.
Rectangle {
    id: badge

    property string text
    property string colorName: "red"

    implicitWidth: column.implicitWidth + 24
    implicitHeight: column.implicitHeight + 16
    radius: 8
    color: Theme.tint(Theme.namedColor(colorName), 0.1)

    Column {
        id: column

        anchors.centerIn: parent
        spacing: 4

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Similarity"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Label {
            objectName: "similarityDetailText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: badge.text
            textFormat: Text.PlainText
            font.pixelSize: Theme.title3Size
            font.bold: true
            color: Theme.namedColor(badge.colorName)
        }
    }
}
