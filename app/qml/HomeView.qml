import QtQuick
import QtQuick.Controls
import Mindloom.App
import Mindloom.Browser
import Mindloom.Chat
import Mindloom.Desktop

// The root view: the sidebar and the detail area side by side, and over them the download
// prompt, the download progress overlay and the download-error alert of the start-up
// coordinator.
Item {
    id: root

    required property HomeViewModel home

    SplitView {
        anchors.fill: parent

        SidebarView {
            objectName: "sidebar"
            SplitView.minimumWidth: 200
            SplitView.preferredWidth: 250
            sidebar: root.home.sidebar
        }

        // The router: a new key builds a fresh screen of the kind the view model names; while
        // the key stays, the screen stays and follows its arguments.
        Loader {
            id: screen

            objectName: "detailScreen"
            SplitView.fillWidth: true
            SplitView.minimumWidth: 360

            function rebuild() {
                sourceComponent = undefined
                sourceComponent = root.screenFor(root.home.detailScreen)
            }

            Component.onCompleted: rebuild()

            Connections {
                target: root.home
                function onDetailKeyChanged() { screen.rebuild() }
            }

            Binding {
                target: screen.item
                property: "title"
                value: root.home.detailTitle
                when: screen.status === Loader.Ready
            }
        }
    }

    // The detail screens by kind; without the services a screen needs, its placeholder.
    function screenFor(kind: int): Component {
        if (kind === HomeViewModel.KnowledgeBase && root.home.browser)
            return knowledgeBaseScreen
        if ((kind === HomeViewModel.NewChat || kind === HomeViewModel.StoredChat) && root.home.chat)
            return chatScreen
        if (kind === HomeViewModel.Search && root.home.chat)
            return searchScreen
        return placeholderScreen
    }

    // qmllint disable unqualified
    // (The component reaches the file's ids; Qt 6.4's qmllint flags that, and the pragma that
    // tells it otherwise comes with Qt 6.5.)
    Component {
        id: knowledgeBaseScreen
        KnowledgeBaseDetailView {
            services: root.home.browser
            knowledgeBaseId: root.home.detailKnowledgeBaseId
        }
    }
    Component {
        id: chatScreen
        ChatView {
            objectName: "chatScreen"
            services: root.home.chat
            sessionId: root.home.detailSessionId
        }
    }
    Component {
        id: searchScreen
        SearchView {
            objectName: "searchScreen"
            services: root.home.chat
        }
    }
    // qmllint enable unqualified

    Component {
        id: placeholderScreen
        PlaceholderPage {}
    }

    Dialog {
        id: downloadPrompt

        objectName: "downloadPrompt"
        Overlay.modal: Rectangle { color: Theme.dim }
        title: "Model Download Required"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(440, root.width - 40)
        // An alert's texts and buttons keep a margin from its edges.
        padding: 20
        topPadding: 12
        header: Label {
            text: downloadPrompt.title
            font.bold: true
            elide: Label.ElideRight
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
        }
        visible: root.home.showDownloadPrompt

        Label {
            width: downloadPrompt.availableWidth
            visible: text.length > 0
            text: root.home.downloadPromptMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 20
            topPadding: 0
            Button {
                objectName: "declineDownloadButton"
                text: "Cancel"
                onClicked: downloadPrompt.reject()
            }
            Button {
                objectName: "acceptDownloadButton"
                text: "Download"
                onClicked: downloadPrompt.accept()
            }
        }

        onAccepted: root.home.acceptDownload()
        onRejected: root.home.declineDownload()
        // Closed some other way (Escape): a refusal like "Cancel".
        onClosed: if (root.home.showDownloadPrompt) root.home.declineDownload()
    }

    DownloadProgressView {
        objectName: "downloadOverlay"
        visible: root.home.isDownloadingModels
        progress: root.home.downloadProgress
        status: root.home.downloadStatus
        onCancelRequested: root.home.cancelDownload()
    }

    Dialog {
        id: downloadError

        objectName: "downloadError"
        Overlay.modal: Rectangle { color: Theme.dim }
        title: "Download Error"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(400, root.width - 40)
        // An alert's texts and buttons keep a margin from its edges.
        padding: 20
        topPadding: 12
        header: Label {
            text: downloadError.title
            font.bold: true
            elide: Label.ElideRight
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
        }
        visible: root.home.showDownloadError

        Label {
            width: downloadError.availableWidth
            text: root.home.downloadErrorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 20
            topPadding: 0
            Button {
                objectName: "dismissDownloadErrorButton"
                text: "OK"
                onClicked: downloadError.close()
            }
        }

        onClosed: root.home.dismissDownloadError()
    }

    // A knowledge base or chat that the sidebar could not create or delete, and why, or a file of
    // the application's own state that the launch could not read and set aside.
    Dialog {
        id: sidebarError

        objectName: "sidebarError"
        Overlay.modal: Rectangle { color: Theme.dim }
        title: "Error"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(400, root.width - 40)
        // An alert's texts and buttons keep a margin from its edges.
        padding: 20
        topPadding: 12
        header: Label {
            text: sidebarError.title
            font.bold: true
            elide: Label.ElideRight
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
        }
        visible: root.home.sidebar.hasErrorMessage

        Label {
            objectName: "sidebarErrorText"
            width: sidebarError.availableWidth
            text: root.home.sidebar.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 20
            topPadding: 0
            Button {
                objectName: "dismissSidebarErrorButton"
                text: "OK"
                onClicked: sidebarError.close()
            }
        }

        onClosed: root.home.sidebar.dismissError()
    }
}
