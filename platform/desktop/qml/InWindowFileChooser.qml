import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Mindloom.Desktop

// The file or folder chooser drawn in the window, where the desktop has none of its own: the
// folder shown with a button to the one above, its folders (and, choosing a file, its files
// that match the filters), and below them what Open takes or why it took nothing. What it
// shows and what Open does are the chooser's (FileChooser).
Dialog {
    id: dialog

    required property FileChooser chooser

    objectName: "inWindowFileChooser"
    parent: Overlay.overlay
    Overlay.modal: Rectangle { color: Theme.dim }
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(640, parent.width - 40)
    height: Math.min(480, parent.height - 40)
    padding: 0

    onOpened: entries.forceActiveFocus()

    header: ColumnLayout {
        spacing: 8

        Label {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            text: dialog.title
            font.bold: true
            elide: Label.ElideRight
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 20
            Layout.bottomMargin: 8
            spacing: 8

            ToolButton {
                objectName: "fileChooserUpButton"
                enabled: dialog.chooser.canGoUp
                icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/chevron.up.svg"
                icon.color: enabled ? Theme.text : Theme.tertiaryText
                focusPolicy: Qt.NoFocus
                ToolTip.visible: hovered
                ToolTip.text: "Enclosing folder"
                onClicked: dialog.chooser.goUp()
            }
            Label {
                objectName: "fileChooserFolderPath"
                Layout.fillWidth: true
                // The path is the user's, shown as it is.
                text: dialog.chooser.folderPath
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: Theme.secondaryText
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
        }
    }

    // The list is the dialog's content, not its contentItem: an item with an id there would be
    // made before the dialog.
    ListView {
        id: entries

        objectName: "fileChooserEntries"
        anchors.fill: parent
        clip: true
        focus: true
        boundsBehavior: Flickable.StopAtBounds
        // The selection is the chooser's; the view's own current item would mark a second one.
        currentIndex: -1
        ScrollBar.vertical: ScrollBar {}

        model: FolderListModel {
            id: folderModel

            folder: dialog.chooser.folder
            showFiles: !dialog.chooser.choosesFolders
            showDirsFirst: true
            showHidden: false
            showDotAndDotDot: false
            caseSensitive: false
            sortCaseSensitive: false
            nameFilters: dialog.chooser.fileNamePatterns
        }

        // qmllint disable unqualified
        // (The delegate reaches the dialog's chooser; Qt 6.4's qmllint flags that, and the pragma
        // that tells it otherwise comes with Qt 6.5.)
        delegate: ItemDelegate {
            id: entry

            required property url fileUrl
            required property string fileName
            required property bool fileIsDir
            readonly property url file: fileUrl
            readonly property bool selected: dialog.chooser.selection.toString() === fileUrl.toString()

            objectName: "fileChooserEntry"
            width: ListView.view.width
            hoverEnabled: true
            focusPolicy: Qt.NoFocus
            leftPadding: 20
            rightPadding: 20
            highlighted: selected

            background: Rectangle {
                color: entry.selected ? Theme.tint(Theme.blue, Theme.dark ? 0.45 : 0.22)
                                      : entry.hovered ? Theme.tint(Theme.gray, 0.08) : "transparent"
            }
            contentItem: RowLayout {
                spacing: 10

                SymbolIcon {
                    symbol: entry.fileIsDir ? "folder" : "doc"
                    size: 16
                }
                Label {
                    Layout.fillWidth: true
                    // File names are the user's, shown as they are.
                    text: entry.fileName
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                }
            }

            onClicked: dialog.chooser.select(fileUrl)
            onDoubleClicked: dialog.chooser.activate(fileUrl)
        }
        // qmllint enable unqualified

        Label {
            objectName: "fileChooserEmptyText"
            anchors.centerIn: parent
            visible: folderModel.status === FolderListModel.Ready && entries.count === 0
            text: dialog.chooser.emptyText
            color: Theme.secondaryText
        }

        // The arrows move the selection, Return is Open.
        function selectBy(step: int) {
            if (count === 0) return
            const selected = folderModel.indexOf(dialog.chooser.selection)
            const next = selected < 0 ? (step > 0 ? 0 : count - 1)
                                      : Math.max(0, Math.min(count - 1, selected + step))
            dialog.chooser.select(folderModel.get(next, "fileUrl"))
            positionViewAtIndex(next, ListView.Contain)
        }
        Keys.onUpPressed: selectBy(-1)
        Keys.onDownPressed: selectBy(1)
        Keys.onReturnPressed: dialog.chooser.open()
        Keys.onEnterPressed: dialog.chooser.open()
    }

    // The buttons take no focus, so that Return, Escape and the arrows stay with the list.
    footer: ColumnLayout {
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.separator
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 12

            Label {
                objectName: "fileChooserNote"
                readonly property bool warns: dialog.chooser.message.length > 0

                Layout.fillWidth: true
                // Names the user's file or folder, shown as it is.
                text: warns ? dialog.chooser.message : dialog.chooser.choiceText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: warns ? Theme.red : Theme.secondaryText
            }
            Button {
                objectName: "fileChooserCancelButton"
                text: "Cancel"
                focusPolicy: Qt.NoFocus
                onClicked: dialog.reject()
            }
            Button {
                objectName: "fileChooserOpenButton"
                text: "Open"
                highlighted: true
                focusPolicy: Qt.NoFocus
                onClicked: dialog.chooser.open()
            }
        }
    }
}
