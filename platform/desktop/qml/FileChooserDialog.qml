import QtQuick
import QtQuick.Dialogs
import Mindloom.Desktop

// Chooses one file or one folder: in the desktop's own chooser where it has one
// (DesktopFileChooser), else in the window's (InWindowFileChooser). Either way `chosen` gives
// what the user took and the folder the chooser showed then; a cancel gives nothing.
Item {
    id: root

    property bool choosesFolders
    property string title
    // As Qt's file dialogs take them ("Documents (*.pdf *.txt)").
    property var nameFilters: []
    // Where it opens.
    property url startFolder

    signal chosen(url choice, url shownFolder)

    function open() {
        if (DesktopFileChooser.isAvailable()) {
            const desktopDialog = root.choosesFolders ? desktopFolderDialog : desktopFileDialog
            desktopDialog.currentFolder = root.startFolder
            desktopDialog.open()
        } else {
            chooser.folder = root.startFolder
            inWindow.open()
        }
    }

    FileChooser {
        id: chooser

        choosesFolders: root.choosesFolders
        nameFilters: root.nameFilters
        onChosen: (choice, shownFolder) => {
            inWindow.close()
            root.chosen(choice, shownFolder)
        }
    }

    InWindowFileChooser {
        id: inWindow

        chooser: chooser
        title: root.title
    }

    FileDialog {
        id: desktopFileDialog

        title: root.title
        fileMode: FileDialog.OpenFile
        nameFilters: root.nameFilters
        onAccepted: root.chosen(selectedFile, currentFolder)
    }

    FolderDialog {
        id: desktopFolderDialog

        title: root.title
        onAccepted: root.chosen(selectedFolder, currentFolder)
    }
}
