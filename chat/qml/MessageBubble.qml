import QtQuick
import QtQuick.Controls
import Mindloom.Chat
import Mindloom.Desktop

// One message of the conversation. A question is a blue bubble on the right. An answer sits
// on the left beside the model's avatar, in a grey panel: the waiting indicator while it has
// no text, else its passages (selectable) and its reasoning blocks, each set apart under its
// header ("Thinking..." while the model writes it) in a dimmed orange box. All text is plain: nothing a model writes is read as
// markup.
Item {
    id: bubble

    required property string role
    // A question's text; empty for an answer.
    required property string userText
    // An answer's passages and reasoning blocks, as the list model splits its text; a streamed
    // chunk changes only the pieces that differ, so nothing here is handed the whole answer
    // again.
    required property MessageSegmentListModel segments
    // True while this answer is being written.
    property bool streaming: false
    readonly property bool isUser: role === "user"
    readonly property real maximumBubbleWidth: Math.max(120, width * 0.75)

    implicitHeight: isUser ? userBubble.height : Math.max(avatar.height + 4, panel.height)

    // ---- A question
    Rectangle {
        id: userBubble

        visible: bubble.isUser
        anchors.right: parent.right
        width: Math.min(userText.implicitWidth + 24, bubble.maximumBubbleWidth)
        height: userText.implicitHeight + 24
        radius: 12
        color: Theme.blue

        Label {
            id: userText

            objectName: "userText"
            anchors.fill: parent
            anchors.margins: 12
            text: bubble.userText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "white"
        }
    }

    // ---- An answer
    SymbolIcon {
        id: avatar

        visible: !bubble.isUser
        y: 4
        symbol: "sparkles"
        size: Theme.title3Size
        color: Theme.purple
    }
    Rectangle {
        id: panel

        visible: !bubble.isUser
        x: avatar.width + 8
        // While waiting, as wide as the indicator; with text, as wide as a bubble may be, so
        // that no text's width feeds back into the width it wraps at.
        width: loadingDots.visible ? loadingDots.implicitWidth : bubble.maximumBubbleWidth
        height: body.implicitHeight
        radius: 12
        color: Theme.tint(Theme.gray, 0.1)

        Column {
            id: body

            width: parent.width
            spacing: 8
            LoadingDots {
                id: loadingDots

                objectName: "loadingDots"
                visible: !bubble.isUser && bubble.segments.count === 0
                padding: 12
            }

            // qmllint disable unqualified
            // (The delegate reaches the file's ids; Qt 6.4's qmllint flags that, and the pragma
            // that tells it otherwise comes with Qt 6.5.)
            Repeater {
                id: pieces

                model: bubble.isUser ? null : bubble.segments

                delegate: Loader {
                    id: piece

                    required property bool isThink
                    required property string content
                    required property MessageParagraphListModel paragraphs
                    required property string headerText

                    width: body.width
                    sourceComponent: isThink ? reasoningSegment
                                             : bubble.streaming ? streamingSegment : ordinarySegment

                    // A finished passage: one selectable text, so that its paragraphs can be
                    // selected and copied together.
                    Component {
                        id: ordinarySegment
                        Item {
                            width: piece.width
                            implicitHeight: passageText.implicitHeight + 24

                            TextEdit {
                                id: passageText

                                objectName: "answerText"
                                x: 12
                                y: 12
                                width: parent.width - 24
                                text: piece.content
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
                    // A passage being written, one text per paragraph (the list model's cut), so
                    // that a streamed chunk lays out only the last paragraph again.
                    Component {
                        id: streamingSegment
                        Column {
                            id: passage

                            width: piece.width
                            padding: 12
                            Repeater {
                                id: passageParagraphs

                                model: piece.paragraphs
                                delegate: TextEdit {
                                    required property string paragraphText

                                    objectName: "answerText"
                                    width: passage.width - 24
                                    text: paragraphText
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
                    }
                    Component {
                        id: reasoningSegment
                        Column {
                            id: reasoning

                            // A click on the header folds the block away and back.
                            property bool expanded: true

                            objectName: "reasoningBlock"
                            width: piece.width
                            topPadding: 8
                            leftPadding: 12
                            rightPadding: 12
                            spacing: 4
                            Item {
                                id: header

                                objectName: "reasoningHeader"
                                width: headerRow.implicitWidth
                                height: headerRow.implicitHeight
                                Row {
                                    id: headerRow

                                    spacing: 6
                                    SymbolIcon {
                                        symbol: "lightbulb.fill"
                                        size: Theme.captionSize + 2
                                        color: Theme.orange
                                    }
                                    Label {
                                        objectName: "reasoningHeaderText"
                                        text: piece.headerText
                                        textFormat: Text.PlainText
                                        font.pixelSize: Theme.captionSize
                                        font.bold: true
                                        color: Theme.orange
                                    }
                                    SymbolIcon {
                                        symbol: reasoning.expanded ? "chevron.down" : "chevron.right"
                                        size: Theme.captionSize
                                        color: Theme.orange
                                    }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: reasoning.expanded = !reasoning.expanded
                                }
                            }
                            Rectangle {
                                visible: reasoning.expanded
                                width: parent.width - 24
                                height: reasoningText.implicitHeight + 16
                                radius: 8
                                color: Theme.tint(Theme.orange, 0.05)
                                Column {
                                    id: reasoningText

                                    x: 8
                                    y: 8
                                    width: parent.width - 16
                                    Repeater {
                                        id: reasoningParagraphs

                                        model: piece.paragraphs
                                        delegate: Label {
                                            required property string paragraphText

                                            objectName: "reasoningText"
                                            width: reasoningText.width
                                            text: paragraphText
                                            textFormat: Text.PlainText
                                            wrapMode: Text.Wrap
                                            font.pixelSize: Theme.captionSize
                                            color: Theme.secondaryText
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
