import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// A knowledge base of the search screen's picker: a chip, blue while chosen, that toggles it.
AbstractButton {
    id: chip

    required property string name
    required property bool isSelected

    signal toggled()

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    onClicked: toggled()

    contentItem: Row {
        spacing: 6
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: chip.isSelected ? "checkmark.circle.fill" : "circle"
            // Chosen: the symbol in its own colours (a tick on a filled badge).
            color: chip.isSelected ? "transparent" : Theme.secondaryText
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.name
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            maximumLineCount: 1
        }
    }
    background: Rectangle {
        radius: 8
        color: Theme.tint(chip.isSelected ? Theme.blue : Theme.gray, 0.1)
        border.width: 1
        border.color: Theme.tint(chip.isSelected ? Theme.blue : Theme.gray, 0.3)
    }
}
