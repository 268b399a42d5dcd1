import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Chat
import Mindloom.Desktop

// The detail sheet of one hit, for the search and chat screens alike: its kind, knowledge base,
// file with "Show in File Manager", similarity, the whole passage (selectable), its media and its
// metadata. Open while `result` holds a hit (the roles of SearchResultListModel as keys);
// "Close", Escape or a click beside it ask the presenter to clear its selection.
Popup {
    id: sheet

    property var result: ({})
    property bool hasResult: false
    // The hit drawn: the presenter's, or while it is cleared (the sheet closing) nothing.
    readonly property var hit: hasResult && result && result.content !== undefined ? result : ({
        nodeSymbol: "", knowledgeBaseName: "", hasSourceFile: false, sourceFileText: "",
        hasFullFilePath: false, fullFilePath: "", hasSimilarity: false, similarityDetailText: "",
        similarityColor: "red", content: "", mediaUrls: [], metadataRows: []
    })
    readonly property bool showsFile: hit.hasSourceFile

    signal closeRequested()

    objectName: "resultDetailSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    visible: hasResult
    Overlay.modal: Rectangle { color: Theme.dim }
    width: parent ? Math.min(Math.max(600, parent.width * 0.7), parent.width - 40) : 600
    height: parent ? Math.min(Math.max(400, parent.height * 0.8), parent.height - 40) : 400

    onClosed: if (hasResult) closeRequested()

    background: Rectangle {
        color: Theme.windowBackground
        radius: 10
        border.color: Theme.separator
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The toolbar.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Item { Layout.fillWidth: true }
            Button {
                objectName: "closeDetailButton"
                text: "Close"
                onClicked: sheet.closeRequested()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.separator
        }

        ScrollView {
            id: scroll

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 24

                // ---- Header
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    spacing: 12

                    SymbolIcon {
                        Layout.alignment: Qt.AlignTop
                        symbol: sheet.hit.nodeSymbol
                        size: Theme.title2Size
                        color: Theme.blue
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            text: "Search Result Details"
                            font.pixelSize: Theme.title2Size
                            font.weight: Font.DemiBold
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            SymbolIcon {
                                symbol: "books.vertical.fill"
                                size: Theme.captionSize + 2
                                color: Theme.secondaryText
                            }
                            Label {
                                objectName: "detailKnowledgeBase"
                                text: sheet.hit.knowledgeBaseName
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                                maximumLineCount: 1
                                elide: Text.ElideRight
                                Layout.maximumWidth: 220
                            }
                            Label {
                                visible: sheet.showsFile
                                text: "\u2022"
                                color: Theme.secondaryText
                            }
                            SymbolIcon {
                                visible: sheet.showsFile
                                symbol: "doc.text"
                                size: Theme.captionSize + 2
                                color: Theme.secondaryText
                            }
                            Label {
                                objectName: "detailSourceFile"
                                visible: sheet.showsFile
                                Layout.fillWidth: true
                                Layout.maximumWidth: implicitWidth
                                text: sheet.hit.sourceFileText
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                                maximumLineCount: 1
                                elide: Text.ElideMiddle
                            }
                            ToolButton {
                                objectName: "revealFileButton"
                                visible: sheet.showsFile && sheet.hit.hasFullFilePath
                                flat: true
                                padding: 2
                                contentItem: SymbolIcon {
                                    symbol: "folder"
                                    size: Theme.captionSize + 2
                                    color: Theme.blue
                                }
                                ToolTip.visible: hovered
                                ToolTip.text: "Show in File Manager"
                                onClicked: ChatPresentation.revealFile(String(sheet.hit.fullFilePath))
                            }
                        }
                    }
                    Item { Layout.fillWidth: true }
                    SimilarityBadgeLarge {
                        Layout.alignment: Qt.AlignTop
                        visible: sheet.hit.hasSimilarity
                        text: sheet.hit.similarityDetailText
                        colorName: sheet.hit.similarityColor
                    }
                }

                // ---- Content
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    spacing: 16
                    Label {
                        text: "Content"
                        font.pixelSize: Theme.headlineSize
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: passage.implicitHeight + 24
                        radius: 8
                        color: Theme.tint(Theme.gray, 0.05)
                        TextEdit {
                            id: passage

                            objectName: "detailContent"
                            anchors.fill: parent
                            anchors.margins: 12
                            text: sheet.hit.content
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            color: Theme.text
                            selectionColor: Theme.palette.highlight
                            selectedTextColor: Theme.palette.highlightedText
                            font.pixelSize: Theme.bodySize
                        }
                    }
                }

                // ---- Media
                ColumnLayout {
                    visible: sheet.hit.mediaUrls.length > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    spacing: 16
                    Label {
                        text: "Media Attachments"
                        font.pixelSize: Theme.headlineSize
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    MediaGalleryView {
                        Layout.fillWidth: true
                        mediaUrls: sheet.hit.mediaUrls
                    }
                }

                // ---- Metadata
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.bottomMargin: 24
                    spacing: 12
                    Label {
                        text: "Metadata"
                        font.pixelSize: Theme.headlineSize
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    MetadataGrid {
                        objectName: "metadataGrid"
                        Layout.fillWidth: true
                        rows: sheet.hit.metadataRows
                    }
                }
            }
        }
    }
}
