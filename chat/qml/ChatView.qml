import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Chat
import Mindloom.Desktop

// The chat screen: the conversation with the input bar, and beside it the knowledge bases to
// ask and the hits of the last question. The list follows the answer as it streams. A stored
// conversation loads when the screen appears and whenever the router hands it another one.
Item {
    id: root

    required property ChatScreenServices services
    // The stored conversation to show; null for a new chat.
    property var sessionId
    // Set by the router; the screen shows no title of its own.
    property string title
    readonly property ChatViewModel chat: services.createChatViewModel(root)
    property string loadedSession: "(none)"

    // The router may hand the same conversation again; only another one is loaded.
    function loadShownSession() {
        const key = String(sessionId)
        if (key === loadedSession)
            return
        loadedSession = key
        chat.loadSession(sessionId ?? "")
    }
    onSessionIdChanged: loadShownSession()
    Component.onCompleted: loadShownSession()

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // ---- The chat column
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                ListView {
                    id: messageList

                    objectName: "messageList"
                    anchors.fill: parent
                    visible: count > 0
                    clip: true
                    spacing: 16
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    model: root.chat.messages
                    // The margins above the first and below the last message, as items, so
                    // that the end of the list is the end of its content.
                    header: Item { height: 16 }
                    footer: Item { height: 16 }

                    // Follows the end of the conversation (a new message, each streamed chunk,
                    // rows growing as they are laid out) until the user scrolls away from it.
                    property bool followsEnd: true

                    function follow() {
                        followsEnd = true
                        scrollToEnd.restart()
                    }
                    onCountChanged: follow()
                    onContentHeightChanged: if (followsEnd) scrollToEnd.restart()
                    onHeightChanged: if (followsEnd) scrollToEnd.restart()
                    onMovementStarted: {
                        followsEnd = false
                        easeToEndAnimation.stop()
                    }
                    onAtYEndChanged: if (atYEnd) followsEnd = true

                    // Scrolls once the rows of this turn of the event loop are laid out.
                    Timer {
                        id: scrollToEnd

                        interval: 0
                        onTriggered: messageList.easeToEnd()
                    }

                    // An eased scroll of 0.15 s from where the list stands to its end. The list
                    // lays out its last rows first, so that their heights, not estimates, give
                    // the end. A chunk that grows the answer while a scroll runs does not
                    // restart it (restarting on every change of the estimated height would
                    // hold the list short of the end); the next scroll starts when this one
                    // has finished.
                    function easeToEnd() {
                        if (count === 0 || easeToEndAnimation.running)
                            return
                        const from = contentY
                        positionViewAtEnd()
                        const end = contentY
                        if (Math.abs(end - from) < 0.5)
                            return
                        contentY = from
                        easeToEndAnimation.stop()
                        easeToEndAnimation.from = from
                        easeToEndAnimation.to = end
                        easeToEndAnimation.start()
                    }
                    NumberAnimation {
                        id: easeToEndAnimation

                        objectName: "scrollToEndAnimation"
                        target: messageList
                        property: "contentY"
                        duration: 150
                        easing.type: Easing.OutQuad
                        // Rows laid out again while it ran (the window resized, a chunk
                        // arrived) may have moved the end either way; the list, which does not
                        // return to its bounds by itself, is taken on to where the end is now.
                        onFinished: if (messageList.followsEnd) scrollToEnd.restart()
                    }

                    delegate: MessageBubble {
                        required property int index

                        objectName: "messageBubble"
                        x: 16
                        width: ListView.view.width - 32
                        // Only the answer being written changes; the others are finished.
                        // qmllint disable unqualified
                        // (The delegate reaches the file's root; Qt 6.4's qmllint flags that.)
                        streaming: root.chat.isGenerating && index === ListView.view.count - 1
                        // qmllint enable unqualified
                    }
                }

                // The empty conversation.
                ColumnLayout {
                    objectName: "greeting"
                    visible: messageList.count === 0
                    anchors.centerIn: parent
                    // Within the chat column: on a narrow window the texts wrap.
                    width: Math.max(0, Math.min(parent.width - 40, 520))
                    spacing: 16
                    SymbolIcon {
                        Layout.alignment: Qt.AlignHCenter
                        symbol: "bubble.left.and.bubble.right"
                        size: 48
                        color: Theme.secondaryText
                    }
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Hello! I'm your AI knowledge assistant."
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.title2Size
                        font.weight: Font.Medium
                    }
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Please select a knowledge base on the right, then start asking questions."
                        wrapMode: Text.Wrap
                        color: Theme.secondaryText
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.separator
            }

            // ---- The input bar
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                spacing: 12

                TextField {
                    id: input

                    objectName: "questionField"
                    Layout.fillWidth: true
                    placeholderText: "Ask your knowledge base..."
                    text: root.chat.inputMessage
                    enabled: !root.chat.isGenerating
                    padding: 12
                    background: Rectangle {
                        radius: 8
                        color: Theme.tint(Theme.gray, 0.1)
                    }
                    onTextEdited: root.chat.inputMessage = text
                    onAccepted: root.chat.sendMessage()
                }
                AbstractButton {
                    objectName: "sendButton"
                    enabled: root.chat.canSend
                    implicitWidth: 32
                    implicitHeight: 32
                    onClicked: root.chat.sendMessage()
                    contentItem: Rectangle {
                        radius: 16
                        color: root.chat.canSend ? Theme.blue : Theme.tint(Theme.gray, 0.5)
                        SymbolIcon {
                            anchors.centerIn: parent
                            symbol: "arrow.up.circle.fill"
                            size: 18
                            color: "white"
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            implicitWidth: 1
            color: Theme.separator
        }

        // ---- The side panel
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 300
            color: Theme.tint(Theme.gray, 0.05)

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                // The knowledge bases to ask.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 200
                    Layout.maximumHeight: 200
                    spacing: 0

                    Label {
                        Layout.margins: 12
                        text: "Select Knowledge Base Context"
                        font.pixelSize: Theme.headlineSize
                        font.bold: true
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.separator
                    }
                    Label {
                        visible: root.chat.knowledgeBases.count === 0
                        Layout.margins: 12
                        text: "No available knowledge bases"
                        color: Theme.secondaryText
                    }
                    ListView {
                        objectName: "knowledgeBaseChecks"
                        visible: root.chat.knowledgeBases.count > 0
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        model: root.chat.knowledgeBases

                        // qmllint disable unqualified
                        delegate: CheckBox {
                            id: check

                            required property var knowledgeBaseId
                            required property string name
                            required property bool isSelected

                            objectName: "knowledgeBaseCheck"
                            width: ListView.view.width
                            leftPadding: 12
                            text: name
                            checked: isSelected
                            onToggled: root.chat.setKnowledgeBaseSelected(knowledgeBaseId, checked)
                            // The name as typed: the style's label would read markup in it.
                            contentItem: Text {
                                leftPadding: check.indicator.width + check.spacing
                                text: check.text
                                textFormat: Text.PlainText
                                font: check.font
                                color: check.palette.windowText
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        // qmllint enable unqualified
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.separator
                }

                // The hits of the last question.
                Label {
                    Layout.margins: 12
                    text: "Search Results"
                    font.pixelSize: Theme.headlineSize
                    font.bold: true
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.separator
                }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    ColumnLayout {
                        visible: root.chat.searchResults.count === 0
                        anchors.centerIn: parent
                        spacing: 8
                        SymbolIcon {
                            Layout.alignment: Qt.AlignHCenter
                            symbol: "doc.text.magnifyingglass"
                            size: Theme.titleSize
                            color: Theme.secondaryText
                        }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: "No search results"
                            font.pixelSize: Theme.subheadlineSize
                            color: Theme.secondaryText
                        }
                    }
                    ListView {
                        objectName: "hitList"
                        visible: root.chat.searchResults.count > 0
                        anchors.fill: parent
                        clip: true
                        spacing: 12
                        topMargin: 12
                        bottomMargin: 12
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        model: root.chat.searchResults

                        // qmllint disable unqualified
                        delegate: CompactSearchResultCard {
                            required property int index

                            objectName: "hitCard"
                            x: 12
                            width: ListView.view.width - 24
                            onClicked: root.chat.selectResult(index)
                        }
                        // qmllint enable unqualified
                    }
                }
            }
        }
    }

    Connections {
        target: root.chat
        // Each streamed chunk scrolls the list to its end.
        function onScrollTriggerChanged() { messageList.follow() }
    }

    SearchResultDetailView {
        hasResult: root.chat.hasSelectedResult
        result: root.chat.selectedResult
        onCloseRequested: root.chat.clearSelectedResult()
    }

    Dialog {
        id: errorAlert

        objectName: "errorAlert"
        Overlay.modal: Rectangle { color: Theme.dim }
        anchors.centerIn: Overlay.overlay
        title: "Error"
        modal: true
        closePolicy: Popup.CloseOnEscape
        width: Math.max(260, Math.min(420, root.width - 40))
        visible: root.chat.hasErrorMessage

        Label {
            width: errorAlert.availableWidth
            text: root.chat.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "dismissErrorButton"
                text: "OK"
                onClicked: errorAlert.close()
            }
        }
        onClosed: root.chat.dismissError()
    }

    Dialog {
        id: modelAlert

        objectName: "modelNotReadyAlert"
        Overlay.modal: Rectangle { color: Theme.dim }
        anchors.centerIn: Overlay.overlay
        title: "Model Not Ready"
        modal: true
        closePolicy: Popup.CloseOnEscape
        width: Math.max(260, Math.min(420, root.width - 40))
        visible: root.chat.showModelNotDownloadedAlert

        Label {
            width: modelAlert.availableWidth
            // Laid out only once shown: a wrapped text measured before the alert has its width
            // feeds back into the alert's height.
            text: modelAlert.visible
                  ? "The LLM model is not downloaded yet. Please download it in Settings > Local LLM." : ""
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "openSettingsButton"
                text: "Open Settings"
                onClicked: root.chat.openSettings()
            }
            Button {
                text: "OK"
                onClicked: modelAlert.close()
            }
        }
        onClosed: root.chat.showModelNotDownloadedAlert = false
    }
}
