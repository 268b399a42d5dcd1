import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Chat
import Mindloom.Desktop

// A hit in the chat screen's side panel: its kind, similarity, passage (three lines at most),
// knowledge base, file with the "Show in File Manager" button, and attachment count. A click
// anywhere but on the folder button asks for its detail sheet.
Rectangle {
    id: card

    required property string content
    required property string knowledgeBaseName
    required property string nodeSymbol
    required property bool hasSimilarity
    required property string similarityText
    required property string similarityColor
    required property bool hasSourceFile
    required property string sourceFileText
    required property bool hasFullFilePath
    required property var fullFilePath
    required property var mediaUrls
    required property string attachmentText

    signal clicked()

    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Theme.controlBackground
    border.color: Theme.tint(Theme.gray, 0.2)
    border.width: 1

    MouseArea {
        anchors.fill: parent
        onClicked: card.clicked()
    }

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            SymbolIcon {
                symbol: card.nodeSymbol
                size: Theme.captionSize + 2
                color: Theme.blue
            }
            Item { Layout.fillWidth: true }
            SimilarityBadge {
                visible: card.hasSimilarity
                compact: true
                text: card.similarityText
                colorName: card.similarityColor
            }
        }
        Label {
            objectName: "cardContent"
            Layout.fillWidth: true
            text: card.content
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            SymbolIcon {
                symbol: "books.vertical.fill"
                size: Theme.caption2Size + 2
                color: Theme.secondaryText
            }
            Label {
                Layout.fillWidth: true
                text: card.knowledgeBaseName
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption2Size
                color: Theme.secondaryText
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            SymbolIcon {
                symbol: "doc.text"
                size: Theme.caption2Size + 2
                color: Theme.secondaryText
            }
            Label {
                Layout.fillWidth: true
                text: card.sourceFileText
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption2Size
                color: card.hasSourceFile ? Theme.secondaryText : Theme.red
                maximumLineCount: 1
                elide: Text.ElideMiddle
            }
            ToolButton {
                objectName: "revealFileButton"
                visible: card.hasFullFilePath
                flat: true
                padding: 2
                icon.width: 0
                contentItem: SymbolIcon {
                    symbol: "folder"
                    size: Theme.caption2Size + 2
                    color: Theme.blue
                }
                ToolTip.visible: hovered
                ToolTip.text: "Show in File Manager"
                onClicked: ChatPresentation.revealFile(String(card.fullFilePath))
            }
        }
        RowLayout {
            visible: card.mediaUrls.length > 0
            Layout.fillWidth: true
            spacing: 4
            SymbolIcon {
                symbol: "paperclip"
                size: Theme.caption2Size + 2
                color: Theme.secondaryText
            }
            Label {
                text: card.attachmentText
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption2Size
                color: Theme.secondaryText
            }
        }
    }
}
