import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// A hit's metadata as a two-column table of labels and values, in the rows' order.
Rectangle {
    id: grid

    // {label, value, help} per row.
    property var rows: []

    implicitWidth: table.implicitWidth + 24
    implicitHeight: table.implicitHeight + 24
    radius: 8
    color: Theme.tint(Theme.gray, 0.05)

    // The labels fill the first column top to bottom, then the values the second.
    GridLayout {
        id: table

        anchors.fill: parent
        anchors.margins: 12
        flow: GridLayout.TopToBottom
        rows: grid.rows.length
        columnSpacing: 16
        rowSpacing: 12

        Repeater {
            model: grid.rows
            delegate: Label {
                required property var modelData
                Layout.alignment: Qt.AlignLeft | Qt.AlignTop
                text: modelData.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        Repeater {
            model: grid.rows
            delegate: Label {
                id: value

                required property var modelData
                objectName: "metadataValue"
                Layout.fillWidth: true
                text: modelData.value
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                font.weight: Font.Medium
                maximumLineCount: 1
                elide: Text.ElideMiddle
                HoverHandler { id: hover }
                // A tool tip of its own: the shared one reads markup in a file's name.
                ToolTip {
                    id: help

                    objectName: "metadataHelp"
                    visible: value.modelData.help.length > 0 && hover.hovered
                    text: value.modelData.help
                    contentItem: Text {
                        text: help.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: help.font
                        color: help.palette.toolTipText
                    }
                }
            }
        }
    }
}
