import QtQuick
import QtQuick.Controls
import Mindloom.Chat
import Mindloom.Desktop

// The waiting indicator of an answer without text: "Processing." with one, two and three full
// stops in turn, every half second, while it is shown.
Label {
    id: dots

    property int dotCount: 0

    text: ChatPresentation.loadingDotsText(dotCount)
    font.pixelSize: Theme.captionSize
    color: Theme.secondaryText

    Timer {
        interval: 500
        repeat: true
        running: dots.visible
        onTriggered: dots.dotCount = ChatPresentation.nextDotCount(dots.dotCount)
    }
}
