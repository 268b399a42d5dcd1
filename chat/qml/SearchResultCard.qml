import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Chat
import Mindloom.Desktop

// A hit on the search screen: its kind and passage (three lines at most), knowledge base and
// file with the "Show in File Manager" button, similarity badge, and a strip of media thumbnails. A
// click anywhere but on the folder button asks for its detail sheet.
Rectangle {
    id: card

    property string content
    property string knowledgeBaseName
    property string nodeSymbol
    property bool hasSimilarity
    property string similarityText
    property string similarityColor: "red"
    property bool hasSourceFile
    property string sourceFileText
    property bool hasFullFilePath
    property var fullFilePath
    property var mediaUrls: []

    signal clicked()

    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: Theme.tint(Theme.gray, 0.05)
    border.color: Theme.tint(Theme.gray, 0.2)
    border.width: 1

    MouseArea {
        anchors.fill: parent
        onClicked: card.clicked()
    }

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    SymbolIcon {
                        Layout.alignment: Qt.AlignTop
                        symbol: card.nodeSymbol
                        size: Theme.captionSize + 2
                        color: Theme.blue
                    }
                    Label {
                        objectName: "cardContent"
                        Layout.fillWidth: true
                        text: card.content
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                    }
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
                        text: card.knowledgeBaseName
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        Layout.maximumWidth: 220
                    }
                    Label {
                        text: "\u2022"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                    SymbolIcon {
                        symbol: "doc.text"
                        size: Theme.caption2Size + 2
                        color: Theme.secondaryText
                    }
                    Label {
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
                        text: card.sourceFileText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.captionSize
                        color: card.hasSourceFile ? Theme.secondaryText : Theme.red
                        maximumLineCount: 1
                        elide: Text.ElideMiddle
                    }
                    ToolButton {
                        objectName: "revealFileButton"
                        visible: card.hasFullFilePath
                        flat: true
                        padding: 2
                        contentItem: SymbolIcon {
                            symbol: "folder"
                            size: Theme.captionSize + 2
                            color: Theme.blue
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: "Show in File Manager"
                        onClicked: ChatPresentation.revealFile(String(card.fullFilePath))
                    }
                }
            }
            SimilarityBadge {
                Layout.alignment: Qt.AlignTop
                visible: card.hasSimilarity
                text: card.similarityText
                colorName: card.similarityColor
            }
        }

        ColumnLayout {
            visible: card.mediaUrls.length > 0
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: "Media Attachments"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            Flickable {
                Layout.fillWidth: true
                Layout.preferredHeight: thumbnails.implicitHeight
                contentWidth: thumbnails.implicitWidth
                contentHeight: thumbnails.implicitHeight
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: thumbnails

                    spacing: 12
                    Repeater {
                        model: card.mediaUrls
                        delegate: MediaThumbnailView {
                            required property var modelData
                            url: modelData.url
                            symbol: modelData.symbol
                            label: modelData.label
                        }
                    }
                }
            }
        }
    }
}
