import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The page of one node: its kind, label, connections, identifier and summary, its metadata,
// and its relationships. Everything scrolls as one list, whose rows are the relationships.
Item {
    id: root

    required property NodeDetailViewModel page

    objectName: "nodeDetailPage"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- Header bar
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: bar.implicitHeight + 24
            color: Theme.tint(Theme.gray, 0.05)
            radius: 10

            RowLayout {
                id: bar

                anchors.fill: parent
                anchors.margins: 12
                Label {
                    text: "Node Details"
                    font.pixelSize: Theme.title2Size
                    font.bold: true
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "viewInGraphButton"
                    text: "View in Graph"
                    icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/network.svg"
                    icon.color: Theme.text
                    onClicked: root.page.viewInGraph()
                }
                Button {
                    objectName: "closeNodeButton"
                    text: "Close"
                    highlighted: true
                    onClicked: root.page.close()
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
        }

        ListView {
            id: relationships

            objectName: "relationshipList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            model: root.page.relationships
            header: sections
            footer: Item { width: 1; height: 16 }

            // qmllint disable unqualified
            // (Components below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
            // tells it otherwise comes with Qt 6.5.)
            delegate: RelationshipRowView {
                id: relationshipRow

                objectName: "relationshipRow"
                x: 16
                width: ListView.view.width - 32
                onRevealRequested: root.page.revealFile(relationshipRow.index)
            }
            // qmllint enable unqualified
        }
    }

    // qmllint disable unqualified
    // (The list's header reaches the file's ids; Qt 6.4's qmllint flags that, and the pragma that
    // tells it otherwise comes with Qt 6.5.)
    // Everything above the relationship rows.
    Component {
        id: sections

        ColumnLayout {
            width: relationships.width
            spacing: 24

            // ---- Basic Information
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                Layout.bottomMargin: 0
                spacing: 16

                Label {
                    text: "Basic Information"
                    font.pixelSize: Theme.title2Size
                    font.bold: true
                }
                RowLayout {
                    spacing: 12
                    Rectangle {
                        implicitWidth: 50
                        implicitHeight: 50
                        radius: 10
                        color: Theme.tint(Theme.namedColor(root.page.typeColor), 0.15)
                        ColoredSymbol {
                            anchors.centerIn: parent
                            symbol: root.page.typeSymbol
                            colorName: root.page.typeColor
                            size: Theme.titleSize
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            objectName: "nodeDetailLabel"
                            Layout.fillWidth: true
                            text: root.page.label
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.title3Size
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        RowLayout {
                            Label {
                                text: root.page.typeLabel
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.subheadlineSize
                                color: Theme.secondaryText
                            }
                            Label {
                                text: "\u2022"
                                color: Theme.secondaryText
                            }
                            Label {
                                objectName: "connectionCountLabel"
                                text: root.page.connectionCountText
                                font.pixelSize: Theme.subheadlineSize
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.preferredWidth: 80
                        text: "ID:"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                    SelectableText {
                        Layout.fillWidth: true
                        text: root.page.idText
                        pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        maximumLines: 1
                    }
                    CopyButton {
                        objectName: "copyIdButton"
                        onClicked: root.page.copyId()
                    }
                }
                ColumnLayout {
                    visible: root.page.showsSummary
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        text: "Content Summary:"
                        font.pixelSize: Theme.subheadlineSize
                        font.weight: Font.DemiBold
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: summary.implicitHeight + 24
                        radius: 8
                        color: Theme.tint(Theme.gray, 0.1)
                        SelectableText {
                            id: summary

                            x: 12
                            y: 12
                            width: parent.width - 24
                            height: implicitHeight
                            text: root.page.summaryText
                            maximumLines: 20
                        }
                    }
                }
            }
            Separator {}

            // ---- Metadata
            ColumnLayout {
                visible: root.page.hasMetadata
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 16
                Label {
                    text: "Metadata"
                    font.pixelSize: Theme.title2Size
                    font.bold: true
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: pairs.implicitHeight + 24
                    radius: 8
                    color: Theme.tint(Theme.gray, 0.05)
                    ColumnLayout {
                        id: pairs

                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 8
                        Repeater {
                            model: root.page.metadata

                            RowLayout {
                                id: pair

                                required property int index
                                required property var modelData

                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                Layout.bottomMargin: 4
                                spacing: 12
                                Label {
                                    Layout.minimumWidth: 100
                                    Layout.alignment: Qt.AlignTop
                                    text: pair.modelData.keyText
                                    textFormat: Text.PlainText
                                    font.pixelSize: Theme.subheadlineSize
                                    font.weight: Font.Medium
                                    color: Theme.secondaryText
                                }
                                SelectableText {
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignTop
                                    text: pair.modelData.value
                                    pixelSize: Theme.subheadlineSize
                                    maximumLines: 5
                                }
                                CopyButton {
                                    Layout.alignment: Qt.AlignTop
                                    onClicked: root.page.copyMetadataValue(pair.index)
                                }
                            }
                        }
                    }
                }
            }
            Separator { visible: root.page.hasMetadata }

            // ---- Relationships: the title and count; the rows follow as the list's rows.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 12
                spacing: root.page.hasRelationships ? 16 : 12
                Label {
                    Layout.alignment: root.page.hasRelationships ? Qt.AlignLeft : Qt.AlignHCenter
                    text: "Relationships"
                    font.pixelSize: Theme.title2Size
                    font.bold: true
                }
                Label {
                    visible: root.page.hasRelationships
                    text: root.page.connectionCountText
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.secondaryText
                }
                Rectangle {
                    objectName: "noRelationships"
                    visible: !root.page.hasRelationships
                    Layout.fillWidth: true
                    implicitHeight: empty.implicitHeight + 24
                    radius: 8
                    color: Theme.tint(Theme.gray, 0.05)
                    RowLayout {
                        id: empty

                        anchors.centerIn: parent
                        SymbolIcon {
                            symbol: "link.circle"
                            size: Theme.title3Size
                            color: Theme.secondaryText
                        }
                        Label {
                            text: "This node has no relationships"
                            font.pixelSize: Theme.subheadlineSize
                            color: Theme.secondaryText
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified

    component Separator: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Theme.separator
    }

    // The copy button of a value: the symbol alone, without button chrome.
    component CopyButton: ToolButton {
        flat: true
        padding: 2
        contentItem: SymbolIcon {
            symbol: "doc.on.doc"
            size: Theme.captionSize
            color: Theme.secondaryText
        }
    }

    // Text from the data, selectable, shown as plain text and cut after `maximumLines` lines,
    // with an ellipsis where it is cut.
    component SelectableText: Item {
        id: selectable

        property string text
        property real pixelSize: Theme.bodySize
        property alias color: edit.color
        property int maximumLines: 1

        // No implicit width: a wrapped text's would follow the width the row gives it.
        implicitHeight: Math.min(edit.contentHeight, fontMetrics.lineSpacing * maximumLines)
        clip: true

        TextEdit {
            id: edit

            width: selectable.width
            // qmllint disable unqualified
            // (The component reaches the file's root; Qt 6.4's qmllint flags that.)
            text: root.page.fittedText(selectable.text, font, selectable.width, selectable.maximumLines)
            // qmllint enable unqualified
            font.pixelSize: selectable.pixelSize
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            color: Theme.text
            selectionColor: Theme.palette.highlight
            selectedTextColor: Theme.palette.highlightedText
        }
        FontMetrics {
            id: fontMetrics

            font: edit.font
        }
    }
}
