import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The screen of one knowledge base: the banner of its active import, the header with its name,
// creation date, view-mode picker, node count and import menu, and below them the node list,
// a graph mode, or the empty state.
Item {
    id: root

    required property BrowserServices services
    required property string knowledgeBaseId
    // Set by the router; the header shows the name the view model reads.
    property string title

    KnowledgeBaseDetailViewModel {
        id: detail

        services: root.services
        knowledgeBaseId: root.knowledgeBaseId
    }

    Component.onDestruction: detail.disappear()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ImportProgressBanner {
            objectName: "importBanner"
            visible: detail.banner.hasTask
            Layout.fillWidth: true
            banner: detail.banner
        }

        // ---- Header
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 24
            color: Theme.windowBackground

            RowLayout {
                id: header

                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 12
                anchors.bottomMargin: 12
                spacing: 12

                // The name and date give way first on a narrow window: they elide, the controls
                // beside them keep their size.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 60
                    Layout.maximumWidth: implicitWidth
                    spacing: 4
                    Label {
                        objectName: "knowledgeBaseName"
                        Layout.fillWidth: true
                        text: detail.name
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.title2Size
                        font.bold: true
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: detail.createdText
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }
                Item { Layout.fillWidth: true }
                SegmentedPicker {
                    objectName: "viewModePicker"
                    visible: detail.showsViewModePicker
                    labels: detail.viewModeLabels
                    currentIndex: detail.viewMode
                    onActivated: index => detail.viewMode = index
                }
                Item { Layout.fillWidth: true }

                // The node count.
                Rectangle {
                    visible: detail.showsNodeCount
                    implicitWidth: count.implicitWidth + 24
                    implicitHeight: count.implicitHeight + 16
                    radius: 8
                    color: Theme.tint(Theme.secondaryText, 0.1)
                    RowLayout {
                        id: count

                        anchors.centerIn: parent
                        spacing: 8
                        SymbolIcon {
                            symbol: "brain.head.profile"
                            size: Theme.title3Size
                            color: Theme.secondaryText
                        }
                        ColumnLayout {
                            spacing: 2
                            // A new count rolls up into place as the one before rolls out
                            // above it, inside the count's own line, so that neither draws
                            // over the caption below.
                            Item {
                                id: nodeCountBox

                                property string shownCount

                                Layout.alignment: Qt.AlignRight
                                implicitWidth: Math.max(nodeCountLabel.implicitWidth,
                                                        countChange.running ? previousCountLabel.implicitWidth : 0)
                                implicitHeight: nodeCountLabel.implicitHeight
                                clip: true
                                Component.onCompleted: shownCount = nodeCountLabel.text

                                Label {
                                    id: previousCountLabel

                                    anchors.right: parent.right
                                    opacity: 0
                                    font: nodeCountLabel.font
                                }
                                Label {
                                    id: nodeCountLabel

                                    objectName: "nodeCountLabel"
                                    anchors.right: parent.right
                                    text: detail.nodeCount
                                    font.pixelSize: Theme.title3Size
                                    font.bold: true
                                    onTextChanged: {
                                        previousCountLabel.text = nodeCountBox.shownCount;
                                        nodeCountBox.shownCount = nodeCountLabel.text;
                                        countChange.restart();
                                    }
                                }
                                ParallelAnimation {
                                    id: countChange

                                    objectName: "nodeCountTransition"
                                    NumberAnimation {
                                        target: nodeCountLabel
                                        property: "y"
                                        from: nodeCountBox.height
                                        to: 0
                                        duration: 300
                                        easing.type: Easing.InOutQuad
                                    }
                                    NumberAnimation {
                                        target: previousCountLabel
                                        property: "y"
                                        from: 0
                                        to: -nodeCountBox.height
                                        duration: 300
                                        easing.type: Easing.InOutQuad
                                    }
                                    NumberAnimation {
                                        target: previousCountLabel
                                        property: "opacity"
                                        from: 1
                                        to: 0
                                        duration: 300
                                        easing.type: Easing.InOutQuad
                                    }
                                }
                            }
                            Label {
                                Layout.alignment: Qt.AlignRight
                                text: "Nodes"
                                font.pixelSize: Theme.caption2Size
                                color: Theme.secondaryText
                            }
                        }
                    }
                }

                // The import menu: disabled while the knowledge base's own import is active.
                Button {
                    id: importMenuButton

                    objectName: "importMenuButton"
                    enabled: detail.canImport
                    text: "Import"
                    icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/folder.badge.plus.svg"
                    icon.color: enabled ? Theme.text : Theme.tertiaryText
                    onClicked: importMenu.popup(importMenuButton, 0, importMenuButton.height)

                    Menu {
                        id: importMenu

                        MenuItem {
                            objectName: "importFolderMenuItem"
                            text: "Import Folder"
                            icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/folder.badge.plus.svg"
                            icon.color: Theme.text
                            onTriggered: folderDialog.open()
                        }
                        MenuItem {
                            objectName: "importFileMenuItem"
                            text: "Import File"
                            icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/doc.badge.plus.svg"
                            icon.color: Theme.text
                            onTriggered: fileDialog.open()
                        }
                    }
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
            // The modes slide in and out of this area, not over what is beside it.
            clip: true

            ColumnLayout {
                objectName: "knowledgeBaseEmptyState"
                visible: detail.showsEmptyState
                anchors.centerIn: parent
                spacing: 20

                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "books.vertical"
                    size: 60
                    color: Theme.secondaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Knowledge Base is Empty"
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.Medium
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Import documents to start building knowledge graph"
                    color: Theme.secondaryText
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 16
                    Button {
                        objectName: "emptyImportFileButton"
                        text: "Import File"
                        highlighted: true
                        padding: 10
                        onClicked: fileDialog.open()
                    }
                    Button {
                        objectName: "emptyImportFolderButton"
                        text: "Import Folder"
                        padding: 10
                        onClicked: folderDialog.open()
                    }
                }
            }

            // A graph that could not be read, and why, in the place of the empty state.
            ColumnLayout {
                objectName: "knowledgeBaseUnreadableState"
                visible: detail.showsUnreadableState
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 560)
                spacing: 16

                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "exclamationmark.triangle"
                    size: 60
                    color: Theme.secondaryText
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: detail.unreadableTitle
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "knowledgeBaseReadFailure"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    // It names the user's folders and files, shown as they are.
                    text: detail.readFailure
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: detail.unreadableHint
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }

            // The modes change over 0.3 s: the list enters and leaves at the leading edge, the
            // graphs at the trailing edge, each fading as it moves. A mode that leaves stays
            // loaded until it is out of sight. (`shown` follows the mode alone, so that the empty
            // state coming or going moves nothing.)

            // The node list, made afresh with each list the view model makes.
            Loader {
                id: listLoader

                readonly property bool shown: detail.viewMode === KnowledgeBaseDetailViewModel.List

                objectName: "nodeListLoader"
                width: parent.width
                height: parent.height
                active: !detail.showsEmptyState && !detail.showsUnreadableState && (shown || opacity > 0)
                sourceComponent: listComponent
                // Out of sight unless shown.
                x: -listLoader.width
                opacity: 0
                state: shown ? "in" : ""
                states: State {
                    name: "in"
                    PropertyChanges { target: listLoader; x: 0; opacity: 1 }
                }
                transitions: Transition {
                    NumberAnimation { properties: "x,opacity"; duration: 300; easing.type: Easing.InOutQuad }
                }

                Connections {
                    target: detail
                    function onNodeListChanged() {
                        if (!listLoader.shown) return
                        listLoader.sourceComponent = undefined
                        listLoader.sourceComponent = listComponent
                    }
                }
            }

            // qmllint disable unqualified
            // (Components below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
            // tells it otherwise comes with Qt 6.5.)
            Loader {
                id: graphLoader

                readonly property bool shown: detail.viewMode !== KnowledgeBaseDetailViewModel.List
                                              && !webChartLoader.shown

                objectName: "graphModeLoader"
                width: parent.width
                height: parent.height
                active: !detail.showsEmptyState && !detail.showsUnreadableState && (shown || opacity > 0)
                sourceComponent: GraphModeView {
                    screen: detail
                }
                // Out of sight unless shown.
                x: graphLoader.width
                opacity: 0
                state: shown ? "in" : ""
                states: State {
                    name: "in"
                    PropertyChanges { target: graphLoader; x: 0; opacity: 1 }
                }
                transitions: Transition {
                    NumberAnimation { properties: "x,opacity"; duration: 300; easing.type: Easing.InOutQuad }
                }
            }
            // The web chart, once the graph is read. Loaded by address, so that the web engine's
            // module is imported only when a chart is shown.
            Loader {
                id: webChartLoader

                readonly property bool shown: detail.viewMode === KnowledgeBaseDetailViewModel.TwoD
                                              && detail.hasGraph

                objectName: "webChartLoader"
                width: parent.width
                height: parent.height
                active: !detail.showsEmptyState && !detail.showsUnreadableState && (shown || opacity > 0)
                Component.onCompleted: setSource("KnowledgeGraphWebView.qml", { "screen": detail })
                // Out of sight unless shown.
                x: webChartLoader.width
                opacity: 0
                state: shown ? "in" : ""
                states: State {
                    name: "in"
                    PropertyChanges { target: webChartLoader; x: 0; opacity: 1 }
                }
                transitions: Transition {
                    NumberAnimation { properties: "x,opacity"; duration: 300; easing.type: Easing.InOutQuad }
                }
            }
            // qmllint enable unqualified
        }
    }

    // qmllint disable unqualified
    // (Components below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
    // tells it otherwise comes with Qt 6.5.)
    Component {
        id: listComponent

        KnowledgeBaseListView {
            list: detail.nodeList
        }
    }
    // qmllint enable unqualified

    FileChooserDialog {
        id: fileDialog

        objectName: "importFileDialog"
        title: "Select file to import"
        nameFilters: detail.importNameFilters
        startFolder: detail.importStartFolder
        onChosen: file => detail.importFile(file)
    }

    FileChooserDialog {
        id: folderDialog

        objectName: "importFolderDialog"
        title: "Select folder to import"
        choosesFolders: true
        startFolder: detail.importStartFolder
        onChosen: (folder, shownFolder) => detail.importFolder(folder, shownFolder)
    }

    // Why an import request made no task.
    Dialog {
        id: importRefusalAlert

        objectName: "importRefusalAlert"
        Overlay.modal: Rectangle { color: Theme.dim }
        title: "Import Failed"
        modal: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: Math.min(440, root.width - 40)
        // An alert's texts and buttons keep a margin from its edges.
        padding: 20
        topPadding: 12
        header: Label {
            text: importRefusalAlert.title
            font.bold: true
            elide: Label.ElideRight
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
        }
        visible: detail.importRefusal.length > 0

        Label {
            objectName: "importRefusalText"
            width: importRefusalAlert.availableWidth
            // File names are the user's, shown as they are.
            text: detail.importRefusal
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 20
            topPadding: 0
            Button {
                text: "OK"
                onClicked: importRefusalAlert.close()
            }
        }

        onClosed: detail.dismissImportRefusal()
    }
}
