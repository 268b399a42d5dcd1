import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// The alert that says why a file could not be shown (FileRevealNotice), in the window that
// holds it, above its sheets.
Dialog {
    id: alert

    objectName: "revealFailureAlert"
    Overlay.modal: Rectangle { color: Theme.dim }
    anchors.centerIn: Overlay.overlay
    title: "Error"
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: Math.max(260, Math.min(420, (parent ? parent.width : 460) - 40))
    visible: FileRevealNotice.hasMessage

    Label {
        objectName: "revealFailureText"
        width: alert.availableWidth
        // The path is the user's file's, shown as it is.
        text: FileRevealNotice.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    footer: DialogButtonBox {
        Button {
            text: "OK"
            onClicked: alert.close()
        }
    }
    onClosed: FileRevealNotice.dismiss()
}
