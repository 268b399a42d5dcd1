import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.App
import Mindloom.Desktop

// The sheet that names a new knowledge base.
Popup {
    id: sheet

    required property SidebarViewModel sidebar

    objectName: "createKnowledgeBaseSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 300
    height: 150
    modal: true
    Overlay.modal: Rectangle { color: Theme.dim }
    closePolicy: Popup.CloseOnEscape
    visible: sidebar.showCreateKBSheet
    onOpened: nameField.forceActiveFocus()
    onClosed: sheet.sidebar.showCreateKBSheet = false

    ColumnLayout {
        anchors.fill: parent
        spacing: 20

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Create Knowledge Base"
            font.bold: true
        }

        TextField {
            id: nameField

            objectName: "knowledgeBaseNameField"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 200
            placeholderText: "Name"
            text: sheet.sidebar.newKBName
            onTextEdited: sheet.sidebar.newKBName = text
            onAccepted: if (sheet.sidebar.canCreateKnowledgeBase) sheet.sidebar.createKnowledgeBase()
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            Button {
                objectName: "cancelCreateButton"
                text: "Cancel"
                onClicked: sheet.sidebar.cancelCreateKnowledgeBase()
            }
            Button {
                objectName: "createButton"
                text: "Create"
                highlighted: true
                enabled: sheet.sidebar.canCreateKnowledgeBase
                onClicked: sheet.sidebar.createKnowledgeBase()
            }
        }
    }
}
