import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// Stands in the detail area for a screen that a later version of the application builds.
Item {
    id: page

    property string title

    Label {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.width - 40)
        text: page.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Theme.title2Size
        font.bold: true
        color: Theme.secondaryText
    }
}
