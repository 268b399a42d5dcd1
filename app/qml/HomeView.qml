import QtQuick
import QtQuick.Controls
import Mindloom.App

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
        Item {
            id: detail

            SplitView.fillWidth: true
            SplitView.minimumWidth: 360

            Repeater {
                model: [root.home.detailKey]

                delegate: Loader {
                    width: detail.width
                    height: detail.height
                    Component.onCompleted: {
                        switch (root.home.detailScreen) {
                        case HomeViewModel.NewChat:
                            sourceComponent = newChatScreen
                            break
                        case HomeViewModel.StoredChat:
                            sourceComponent = storedChatScreen
                            break
                        case HomeViewModel.Search:
                            sourceComponent = searchScreen
                            break
                        default:
                            sourceComponent = knowledgeBaseScreen
                        }
                    }
                }
            }
        }
    }

    // The detail screens. The chat, search and knowledge-base screens replace these pages.
    Component {
        id: newChatScreen
        PlaceholderPage {
            objectName: "newChatScreen"
            title: "New Chat"
        }
    }
    Component {
        id: storedChatScreen
        PlaceholderPage {
            objectName: "storedChatScreen"
            title: root.home.detailTitle
        }
    }
    Component {
        id: searchScreen
        PlaceholderPage {
            objectName: "searchScreen"
            title: "Search"
        }
    }
    Component {
        id: knowledgeBaseScreen
        PlaceholderPage {
            objectName: "knowledgeBaseScreen"
            title: root.home.detailTitle
        }
    }

    Dialog {
        id: downloadPrompt

        objectName: "downloadPrompt"
        title: "Model Download Required"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(440, root.width - 40)
        visible: root.home.showDownloadPrompt

        Label {
            width: downloadPrompt.availableWidth
            visible: text.length > 0
            text: root.home.downloadPromptMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "declineDownloadButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "acceptDownloadButton"
                text: "Download"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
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
        title: "Download Error"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(400, root.width - 40)
        visible: root.home.showDownloadError

        Label {
            width: downloadError.availableWidth
            text: root.home.downloadErrorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "dismissDownloadErrorButton"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }

        onClosed: root.home.dismissDownloadError()
    }
}
