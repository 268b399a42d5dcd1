import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The paged node list of a knowledge base: the search field, the type filter and the status
// line, then the rows with the pager, or the empty or loading state; a chosen row opens its
// node's page.
Item {
    id: root

    required property KnowledgeBaseListViewModel list

    Component.onCompleted: list.appear()
    Component.onDestruction: if (list) list.disappear()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- Header: search, type filter, status
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 24
            color: Theme.tint(Theme.gray, 0.05)

            ColumnLayout {
                id: header

                anchors.fill: parent
                anchors.margins: 12
                spacing: 12

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: search.implicitHeight + 16
                    radius: 8
                    color: Theme.tint(Theme.gray, 0.1)

                    RowLayout {
                        id: search

                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 8

                        SymbolIcon {
                            symbol: "magnifyingglass"
                            color: Theme.secondaryText
                        }
                        TextField {
                            id: searchField

                            objectName: "searchField"
                            Layout.fillWidth: true
                            placeholderText: "Search nodes..."
                            text: root.list.searchText
                            background: null
                            padding: 0
                            onTextEdited: root.list.searchText = text
                        }
                        BusyIndicator {
                            visible: root.list.isSearching
                            running: visible
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            padding: 0
                            scale: 0.7
                        }
                        ToolButton {
                            objectName: "clearSearchButton"
                            visible: !root.list.isSearching && root.list.searchText.length > 0
                            flat: true
                            padding: 0
                            onClicked: root.list.clearSearch()
                            contentItem: SymbolIcon {
                                symbol: "xmark.circle.fill"
                                color: Theme.secondaryText
                            }
                        }
                    }
                }

                RowLayout {
                    spacing: 8
                    Label {
                        text: "Type:"
                        font.pixelSize: Theme.subheadlineSize
                        font.weight: Font.Medium
                        color: Theme.secondaryText
                    }
                    SegmentedPicker {
                        objectName: "typeFilterPicker"
                        labels: root.list.typeFilterLabels
                        currentIndex: root.list.typeFilter
                        onActivated: index => root.list.typeFilter = index
                    }
                }

                RowLayout {
                    spacing: 16

                    RowLayout {
                        visible: root.list.isSearching
                        spacing: 6
                        BusyIndicator {
                            running: visible
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            padding: 0
                            scale: 0.7
                        }
                        Label {
                            text: "Searching..."
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    RowLayout {
                        visible: !root.list.isSearching
                        spacing: 4
                        SymbolIcon {
                            symbol: "circle.fill"
                            size: 6
                            color: Theme.blue
                        }
                        Label {
                            objectName: "rangeLabel"
                            text: root.list.rangeText
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    RowLayout {
                        visible: !root.list.isSearching && root.list.searchCountText.length > 0
                        spacing: 4
                        SymbolIcon {
                            symbol: "circle"
                            size: 6
                            color: Theme.secondaryText
                        }
                        Label {
                            objectName: "searchCountLabel"
                            text: root.list.searchCountText
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
        }

        // ---- Content
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "nodeListEmptyState"
                visible: root.list.content === KnowledgeBaseListViewModel.EmptyState
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 20

                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: root.list.emptySymbol
                    size: 60
                    color: Theme.secondaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: root.list.emptyTitle
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.Medium
                }
                Label {
                    visible: text.length > 0
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    // Why the nodes could not be read names the user's files, shown as they are.
                    text: root.list.emptyHint
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }

            ColumnLayout {
                visible: root.list.content === KnowledgeBaseListViewModel.Loading
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: visible
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                }
                Label {
                    text: "Loading..."
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.secondaryText
                }
            }

            ColumnLayout {
                visible: root.list.content === KnowledgeBaseListViewModel.List
                anchors.fill: parent
                spacing: 0

                ListView {
                    id: rows

                    objectName: "nodeRows"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                    // Rows are made only as they come into view. Rows made ahead of the view are
                    // made asynchronously, and Qt 6.4 warns when a new page replaces the rows
                    // while one of them is still being made.
                    cacheBuffer: 0
                    model: root.list.nodes

                    // qmllint disable unqualified
                    // (The delegate reaches the file's ids; Qt 6.4's qmllint flags that, and the
                    // pragma that tells it otherwise comes with Qt 6.5.)
                    delegate: Column {
                        id: rowItem

                        required property int index
                        required property string label
                        required property string summary
                        required property string typeSymbol
                        required property string typeColor
                        required property string typeTag
                        required property int connectionCount
                        required property bool showsConnectionCount
                        required property bool hasFile
                        required property string fileName

                        width: ListView.view.width

                        NodeRowView {
                            objectName: "nodeRow"
                            width: parent.width
                            index: rowItem.index
                            label: rowItem.label
                            summary: rowItem.summary
                            typeSymbol: rowItem.typeSymbol
                            typeColor: rowItem.typeColor
                            typeTag: rowItem.typeTag
                            connectionCount: rowItem.connectionCount
                            showsConnectionCount: rowItem.showsConnectionCount
                            hasFile: rowItem.hasFile
                            fileName: rowItem.fileName
                            onClicked: root.list.selectNode(rowItem.index)
                            onRevealRequested: root.list.revealFile(rowItem.index)
                        }
                        Rectangle {
                            visible: rowItem.index < rows.count - 1
                            width: parent.width
                            height: 1
                            color: Theme.separator
                        }
                    }
                    // qmllint enable unqualified
                }

                // The pager.
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: pager.implicitHeight + 20
                    color: Theme.tint(Theme.gray, 0.06)

                    RowLayout {
                        id: pager

                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        anchors.topMargin: 10
                        anchors.bottomMargin: 10
                        spacing: 16

                        Button {
                            objectName: "previousPageButton"
                            Layout.preferredWidth: 40
                            enabled: root.list.canGoBack
                            onClicked: root.list.goBack()
                            contentItem: SymbolIcon {
                                symbol: "chevron.left"
                                color: enabled ? Theme.text : Theme.tertiaryText
                            }
                        }
                        Label {
                            objectName: "pageLabel"
                            Layout.minimumWidth: 100
                            horizontalAlignment: Text.AlignHCenter
                            text: root.list.pageText
                            font.pixelSize: Theme.subheadlineSize
                            color: Theme.secondaryText
                        }
                        Button {
                            objectName: "nextPageButton"
                            Layout.preferredWidth: 40
                            enabled: root.list.canGoForward
                            onClicked: root.list.goForward()
                            contentItem: SymbolIcon {
                                symbol: "chevron.right"
                                color: enabled ? Theme.text : Theme.tertiaryText
                            }
                        }
                        Item { Layout.fillWidth: true }
                        ComboBox {
                            objectName: "pageSizePicker"
                            Layout.preferredWidth: 110
                            model: root.list.pageSizeLabels
                            currentIndex: root.list.pageSizeIndex
                            onActivated: index => root.list.pageSizeIndex = index
                        }
                    }
                }
            }
        }
    }

    NodeDetailSubgraphWrapper {
        page: root.list.selectedNode
    }
}
