import QtQuick
import QtQuick.Controls
import Mindloom.Chat
import Mindloom.Desktop

// The search screen's hits: the count line, then one card per hit, built as they scroll into
// view. A click on a card asks for its detail sheet.
ListView {
    id: list

    required property SearchResultListModel results

    signal resultClicked(int row)

    objectName: "searchResultsList"
    clip: true
    spacing: 16
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    model: results

    // qmllint disable unqualified
    // (The header, footer and delegate reach the file's ids; Qt 6.4's qmllint flags that, and
    // the pragma that tells it otherwise comes with Qt 6.5.)
    header: Item {
        width: list.width
        implicitHeight: countLine.implicitHeight + 28
        Label {
            id: countLine

            objectName: "resultCount"
            x: 16
            y: 16
            text: list.results.countText
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.secondaryText
        }
    }
    footer: Item { width: list.width; height: 16 }

    delegate: Item {
        id: row

        required property int index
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

        width: ListView.view.width
        implicitHeight: card.implicitHeight

        SearchResultCard {
            id: card

            objectName: "searchResultCard"
            x: 16
            width: parent.width - 32
            content: row.content
            knowledgeBaseName: row.knowledgeBaseName
            nodeSymbol: row.nodeSymbol
            hasSimilarity: row.hasSimilarity
            similarityText: row.similarityText
            similarityColor: row.similarityColor
            hasSourceFile: row.hasSourceFile
            sourceFileText: row.sourceFileText
            hasFullFilePath: row.hasFullFilePath
            fullFilePath: row.fullFilePath
            mediaUrls: row.mediaUrls
            onClicked: list.resultClicked(row.index)
        }
        // The side margins take clicks as well.
        MouseArea {
            anchors.fill: parent
            z: -1
            onClicked: list.resultClicked(row.index)
        }
    }
    // qmllint enable unqualified
}
