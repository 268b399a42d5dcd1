import QtQuick
import Mindloom.Desktop

// The detail sheet's media: one tile per link, in a strip that scrolls sideways. An empty
// list gives the empty panel.
Rectangle {
    id: gallery

    // {mediaId, url, mediaType, symbol, label} per link.
    property var mediaUrls: []

    implicitHeight: strip.height + 24
    radius: 12
    color: Theme.tint(Theme.gray, 0.05)

    Flickable {
        id: strip

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        height: tiles.implicitHeight + 16
        contentWidth: tiles.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Row {
            id: tiles

            y: 8
            spacing: 20
            Repeater {
                model: gallery.mediaUrls
                delegate: MediaDetailView {
                    required property var modelData
                    url: modelData.url
                    symbol: modelData.symbol
                    label: modelData.label
                }
            }
        }
    }
}
