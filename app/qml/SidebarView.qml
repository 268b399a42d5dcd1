import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.App
import Mindloom.Desktop

// The main window's left column: knowledge bases, functions and stored chats, then the
// settings link.
Item {
    id: root

    required property SidebarViewModel sidebar

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // One list: the stored chats are its rows, created only as they scroll into view (there
        // may be thousands); the knowledge bases and functions sit in its header.
        // qmllint disable unqualified
        // (Its header and delegates reach the file's ids; Qt 6.4's qmllint flags that, and the
        // pragma that tells it otherwise comes with Qt 6.5.)
        ListView {
            id: list

            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            model: root.sidebar.showsHistory ? root.sidebar.chatSessions : null

            header: Column {
                width: list.width
                topPadding: 8

                // ---- Knowledge bases
                RowLayout {
                    width: parent.width
                    height: 32

                    Label {
                        Layout.leftMargin: 12
                        text: "Knowledge Bases"
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "createKnowledgeBaseButton"
                        Layout.rightMargin: 6
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        enabled: !root.sidebar.isCheckingModel
                        ToolTip.visible: hovered
                        ToolTip.text: "Create Knowledge Base"
                        onClicked: root.sidebar.requestCreateKnowledgeBase()

                        contentItem: Item {
                            SymbolIcon {
                                anchors.centerIn: parent
                                visible: !root.sidebar.isCheckingModel
                                symbol: "plus"
                            }
                            SmallSpinner {
                                anchors.centerIn: parent
                                visible: root.sidebar.isCheckingModel
                                extent: 16
                            }
                        }
                    }
                }

                Repeater {
                    model: root.sidebar.knowledgeBases

                    delegate: SidebarRow {
                        required property var knowledgeBaseId
                        required property string name
                        required property bool isSelected

                        objectName: "knowledgeBaseRow"
                        width: list.width
                        symbol: "books.vertical.fill"
                        label: name
                        highlighted: isSelected
                        onClicked: root.sidebar.selectKnowledgeBase(knowledgeBaseId)
                        onDeleteRequested: root.sidebar.deleteKnowledgeBase(knowledgeBaseId)
                    }
                }

                // ---- Functions
                SectionHeader { text: "Functions" }

                SidebarRow {
                    objectName: "searchButton"
                    width: list.width
                    symbol: "magnifyingglass"
                    label: "Search"
                    deletable: false
                    enabled: !root.sidebar.isCheckingModel
                    onClicked: root.sidebar.openSearch()
                }
                SidebarRow {
                    objectName: "newChatButton"
                    width: list.width
                    symbol: "square.and.pencil"
                    label: "New Chat +"
                    deletable: false
                    enabled: !root.sidebar.isCheckingModel
                    onClicked: root.sidebar.startNewChat()
                }

                // ---- History
                SectionHeader {
                    visible: root.sidebar.showsHistory
                    text: "History"
                }
                // A history that could not be read, in place of its rows.
                Column {
                    objectName: "historyUnreadable"
                    visible: root.sidebar.historyFailure.length > 0
                    width: list.width
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 4
                    bottomPadding: 8
                    spacing: 6

                    Row {
                        width: parent.width - parent.leftPadding - parent.rightPadding
                        spacing: 8
                        SymbolIcon {
                            id: historyWarning

                            symbol: "exclamationmark.triangle"
                            color: Theme.secondaryText
                        }
                        Label {
                            width: parent.width - historyWarning.width - parent.spacing
                            text: root.sidebar.historyUnreadableTitle
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                    }
                    Label {
                        objectName: "historyFailure"
                        width: parent.width - parent.leftPadding - parent.rightPadding
                        // It names the user's folder, shown as it is.
                        text: root.sidebar.historyFailure
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                    }
                    Label {
                        width: parent.width - parent.leftPadding - parent.rightPadding
                        text: root.sidebar.historyUnreadableHint
                        color: Theme.secondaryText
                        font.pixelSize: Theme.captionSize
                        wrapMode: Text.Wrap
                    }
                }
            }

            delegate: SidebarRow {
                required property var sessionId
                required property string title
                required property bool isSelected

                objectName: "chatSessionRow"
                width: list.width
                symbol: "bubble.left"
                label: title
                highlighted: isSelected
                onClicked: root.sidebar.selectChatSession(sessionId)
                onDeleteRequested: root.sidebar.deleteChatSession(sessionId)
            }
        }
        // qmllint enable unqualified

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
        }

        // The settings link: the whole row reacts.
        ItemDelegate {
            id: settingsLink

            objectName: "settingsLink"
            Layout.fillWidth: true
            leftPadding: 12
            rightPadding: 12
            topPadding: 8
            bottomPadding: 8
            onClicked: root.sidebar.openSettings()

            contentItem: RowLayout {
                spacing: 8
                SymbolIcon { symbol: "gear" }
                Label {
                    Layout.fillWidth: true
                    text: "Settings"
                }
            }
            background: Rectangle {
                color: settingsLink.down ? Theme.separator : Theme.controlBackground
            }
        }
    }

    CreateKnowledgeBaseSheet {
        sidebar: root.sidebar
    }

    component SectionHeader: Label {
        leftPadding: 12
        topPadding: 14
        bottomPadding: 4
        font.bold: true
        color: Theme.secondaryText
    }

    // A row with a symbol and a label; a deletable row offers "Delete" on a right click.
    component SidebarRow: ItemDelegate {
        id: row

        property string symbol
        property string label
        property bool deletable: true
        signal deleteRequested()

        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 6
        background: Rectangle {
            color: row.highlighted ? Theme.palette.highlight
                                   : row.down ? Theme.separator
                                              : row.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.07)
                                                            : "transparent"
        }

        contentItem: RowLayout {
            spacing: 8
            SymbolIcon {
                symbol: row.symbol
                color: row.highlighted ? Theme.palette.highlightedText : Theme.text
            }
            Label {
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: row.highlighted ? Theme.palette.highlightedText : Theme.text
            }
        }

        TapHandler {
            enabled: row.deletable
            acceptedButtons: Qt.RightButton
            onTapped: contextMenu.popup()
        }

        Menu {
            id: contextMenu

            MenuItem {
                objectName: "deleteMenuItem"
                text: "Delete"
                onTriggered: row.deleteRequested()
            }
        }
    }
}
