import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// One node of the node list: its type badge, label and summary, its tags (kind, connections,
// source file with a button that reveals it) and a chevron. The whole row takes the click.
ItemDelegate {
    id: row

    required property int index
    required property string label
    required property string summary
    required property string typeSymbol
    required property string typeColor
    required property string typeTag
    required property int connectionCount
    required property bool showsConnectionCount
    required property bool hasFile
    required property string fileName
    signal revealRequested()

    hoverEnabled: true
    padding: 12

    background: Rectangle {
        color: row.hovered ? Theme.tint(Theme.gray, 0.05) : "transparent"
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 44
            implicitHeight: 44
            radius: 10
            color: Theme.tint(Theme.namedColor(row.typeColor), 0.15)
            ColoredSymbol {
                anchors.centerIn: parent
                symbol: row.typeSymbol
                colorName: row.typeColor
                size: Theme.title3Size
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 6

            Label {
                objectName: "nodeLabel"
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Label {
                visible: row.summary.length > 0
                Layout.fillWidth: true
                text: row.summary
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                color: Theme.secondaryText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            // A positioner, not a layout: a tag that shows once the row's counts arrive takes its
            // place at once (a layout inside a reused row may leave it where it stood hidden).
            Row {
                Layout.fillWidth: true
                spacing: 12

                // Each piece centred on the line, the button too, which stands taller than
                // the tags.
                Tag {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "tag"
                    text: row.typeTag
                }
                Tag {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.showsConnectionCount
                    symbol: "link"
                    text: row.connectionCount.toString()
                }
                // The file name takes the room left beside the button after it, cut at its end only
                // when that is too little.
                Tag {
                    objectName: "fileTag"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.hasFile
                    width: Math.max(0, Math.min(implicitWidth, parent.width - x - parent.spacing - parent.children[3].width))
                    symbol: "doc"
                    text: row.fileName
                }
                ToolButton {
                    objectName: "revealFileButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.hasFile
                    flat: true
                    padding: 2
                    ToolTip.visible: hovered
                    ToolTip.text: "Show in File Manager"
                    onClicked: row.revealRequested()
                    contentItem: SymbolIcon {
                        symbol: "folder"
                        size: Theme.caption2Size
                        color: Theme.blue
                    }
                }
            }
        }

        SymbolIcon {
            symbol: "chevron.right"
            size: Theme.captionSize
            color: Theme.tertiaryText
        }
    }

    // A symbol and a text, 4 points apart, in the secondary style.
    component Tag: RowLayout {
        id: tag

        property string symbol
        property string text

        spacing: 4
        SymbolIcon {
            symbol: tag.symbol
            size: Theme.caption2Size
            color: Theme.secondaryText
        }
        Label {
            Layout.fillWidth: true
            text: tag.text
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }
}
