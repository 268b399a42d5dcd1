import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// One relationship of a node's page: the direction, the relation and its weight badge, the
// node at the other end, and that node's source file with a button that reveals it.
Rectangle {
    id: row

    required property int index
    required property string relation
    required property string directionSymbol
    required property string directionColor
    required property bool showsWeight
    required property string weightText
    required property string relatedSymbol
    required property string relatedColor
    required property string relatedLabel
    required property bool hasFile
    required property string fileName
    signal revealRequested()

    implicitHeight: content.implicitHeight + 24
    radius: 8
    color: Theme.tint(Theme.gray, 0.05)

    RowLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        ColoredSymbol {
            symbol: row.directionSymbol
            colorName: row.directionColor
            size: Theme.title3Size
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                Label {
                    objectName: "relationLabel"
                    text: row.relation
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.subheadlineSize
                    font.weight: Font.DemiBold
                }
                Rectangle {
                    visible: row.showsWeight
                    implicitWidth: weight.implicitWidth + 12
                    implicitHeight: weight.implicitHeight + 4
                    radius: 4
                    color: Theme.tint(Theme.gray, 0.2)
                    Label {
                        id: weight

                        anchors.centerIn: parent
                        text: row.weightText
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                }
            }
            RowLayout {
                spacing: 6
                ColoredSymbol {
                    symbol: row.relatedSymbol
                    colorName: row.relatedColor
                    size: Theme.captionSize
                }
                Label {
                    Layout.fillWidth: true
                    text: row.relatedLabel
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.secondaryText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                }
            }
            RowLayout {
                visible: row.hasFile
                spacing: 6
                SymbolIcon {
                    symbol: "doc"
                    size: Theme.caption2Size
                    color: Theme.secondaryText
                }
                Label {
                    Layout.fillWidth: true
                    text: row.fileName
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                    maximumLineCount: 1
                    elide: Text.ElideMiddle
                }
                ToolButton {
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
    }
}
