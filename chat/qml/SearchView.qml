import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Chat
import Mindloom.Desktop

// The search screen: a query searched in the chosen knowledge bases without the model, the
// picker of knowledge bases, and below them the hits as cards, or what stands in their place
// (the spinner, the error, "No Results Found", the invitation to search).
Item {
    id: root

    required property ChatScreenServices services
    // Set by the router; the screen shows its own heading.
    property string title
    readonly property SearchViewModel search: services.createSearchViewModel(root)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- Header
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16
            RowLayout {
                Layout.topMargin: 16
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                SymbolIcon {
                    symbol: "magnifyingglass"
                    size: Theme.title2Size
                    color: Theme.blue
                }
                Label {
                    text: "Knowledge Base Search"
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.separator
            }
        }

        // ---- Controls
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: controls.implicitHeight + 32
            color: Theme.tint(Theme.gray, 0.05)

            ColumnLayout {
                id: controls

                anchors.fill: parent
                anchors.margins: 16
                spacing: 16

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    TextField {
                        objectName: "queryField"
                        Layout.fillWidth: true
                        placeholderText: "Enter search keywords..."
                        text: root.search.searchQuery
                        enabled: !root.search.isSearching
                        padding: 12
                        background: Rectangle {
                            radius: 8
                            color: Theme.tint(Theme.gray, 0.1)
                        }
                        onTextEdited: root.search.searchQuery = text
                        onAccepted: root.search.performSearch()
                    }
                    AbstractButton {
                        objectName: "runSearchButton"
                        implicitWidth: 40
                        implicitHeight: 40
                        enabled: root.search.canSearch
                        onClicked: root.search.performSearch()
                        contentItem: Rectangle {
                            radius: 8
                            color: Theme.blue
                            opacity: parent.enabled || root.search.isSearching ? 1 : 0.5
                            BusyIndicator {
                                anchors.centerIn: parent
                                visible: root.search.isSearching
                                running: visible
                                width: 32
                                height: 32
                            }
                            SymbolIcon {
                                anchors.centerIn: parent
                                visible: !root.search.isSearching
                                symbol: "magnifyingglass"
                                size: 20
                                color: "white"
                            }
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        text: "Select Knowledge Bases to Search"
                        font.pixelSize: Theme.headlineSize
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    Label {
                        visible: root.search.knowledgeBases.count === 0
                        topPadding: 8
                        bottomPadding: 8
                        text: "No knowledge bases available"
                        color: Theme.secondaryText
                    }
                    Flickable {
                        visible: root.search.knowledgeBases.count > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: chips.implicitHeight + 8
                        contentWidth: chips.implicitWidth
                        contentHeight: height
                        flickableDirection: Flickable.HorizontalFlick
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        Row {
                            id: chips

                            y: 4
                            spacing: 8
                            Repeater {
                                model: root.search.knowledgeBases
                                // qmllint disable unqualified
                                delegate: KBSelectionButton {
                                    required property var knowledgeBaseId

                                    objectName: "knowledgeBaseChip"
                                    onToggled: root.search.toggleKnowledgeBase(knowledgeBaseId)
                                }
                                // qmllint enable unqualified
                            }
                        }
                    }
                }

                RowLayout {
                    visible: root.search.knowledgeBases.count > 0
                    spacing: 12
                    Button {
                        objectName: "selectAllButton"
                        text: "Select All"
                        enabled: root.search.canSelectAll
                        onClicked: root.search.selectAll()
                    }
                    Button {
                        objectName: "deselectAllButton"
                        text: "Deselect All"
                        enabled: root.search.canDeselectAll
                        onClicked: root.search.deselectAll()
                    }
                }
            }
        }

        // ---- Content
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "searchingView"
                visible: root.search.contentView === SearchViewModel.Searching
                anchors.centerIn: parent
                spacing: 20
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: visible
                    Layout.preferredWidth: 36
                    Layout.preferredHeight: 36
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Searching..."
                    color: Theme.secondaryText
                }
            }

            ColumnLayout {
                objectName: "errorView"
                visible: root.search.contentView === SearchViewModel.Error
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 480)
                spacing: 20
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "exclamationmark.triangle"
                    size: 40
                    color: Theme.orange
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Search Error"
                    font.pixelSize: Theme.headlineSize
                    font.bold: true
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: root.search.searchError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                }
                Button {
                    objectName: "retryButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Retry"
                    onClicked: root.search.retry()
                }
            }

            ColumnLayout {
                objectName: "noResultsView"
                visible: root.search.contentView === SearchViewModel.NoResults
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 480)
                spacing: 20
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "magnifyingglass"
                    size: 40
                    color: Theme.secondaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No Results Found"
                    font.pixelSize: Theme.headlineSize
                    font.bold: true
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Try different keywords or select more knowledge bases"
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                }
            }

            ColumnLayout {
                objectName: "emptyView"
                visible: root.search.contentView === SearchViewModel.Empty
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 480)
                spacing: 20
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "magnifyingglass.circle"
                    size: 60
                    color: Theme.blue
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Search Knowledge Bases"
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.Medium
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Enter keywords above to search across selected knowledge bases"
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                }
            }

            SearchResultsList {
                visible: root.search.contentView === SearchViewModel.Results
                anchors.fill: parent
                results: root.search.searchResults
                onResultClicked: row => root.search.selectResult(row)
            }
        }
    }

    SearchResultDetailView {
        hasResult: root.search.hasSelectedResult
        result: root.search.selectedResult
        onCloseRequested: root.search.clearSelectedResult()
    }

    Dialog {
        id: errorAlert

        objectName: "searchErrorAlert"
        Overlay.modal: Rectangle { color: Theme.dim }
        anchors.centerIn: Overlay.overlay
        title: "Search Error"
        modal: true
        closePolicy: Popup.CloseOnEscape
        width: Math.max(260, Math.min(420, root.width - 40))
        visible: root.search.hasSearchError

        Label {
            width: errorAlert.availableWidth
            text: root.search.searchError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "dismissSearchErrorButton"
                text: "OK"
                onClicked: errorAlert.close()
            }
        }
        onClosed: root.search.dismissError()
    }
}
