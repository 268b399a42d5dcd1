import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// A hit's similarity as a small percentage tinted by its colour; `compact` is the smaller one
// of the chat screen's cards.
Rectangle {
    id: badge

    property string text
    property string colorName: "red"
    property bool compact: false

    implicitWidth: label.implicitWidth + (compact ? 12 : 16)
    implicitHeight: label.implicitHeight + (compact ? 4 : 8)
    radius: compact ? 4 : 6
    color: Theme.tint(Theme.namedColor(colorName), 0.1)

    Label {
        id: label

        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        font.pixelSize: badge.compact ? Theme.caption2Size : Theme.captionSize
        font.weight: Font.Medium
        color: Theme.namedColor(badge.colorName)
    }
}
