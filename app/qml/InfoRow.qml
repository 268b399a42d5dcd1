import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// One fact of the device card: symbol, title and value, or a badge in place of the value.
RowLayout {
    id: row

    property string icon
    property string title
    property string value
    // A badge with this text is shown instead of the value when it is not empty.
    property string badge
    property color badgeColor: Theme.blue

    spacing: 8

    SymbolIcon {
        Layout.preferredWidth: 20
        symbol: row.icon
        color: Theme.blue
    }
    Label {
        text: row.title
        color: Theme.secondaryText
    }
    Item { Layout.fillWidth: true }
    Label {
        visible: row.badge.length === 0
        text: row.value
        textFormat: Text.PlainText
    }
    Label {
        visible: row.badge.length > 0
        text: row.badge
        font.pixelSize: Theme.captionSize
        color: row.badgeColor
        leftPadding: 8
        rightPadding: 8
        topPadding: 2
        bottomPadding: 2
        background: Rectangle {
            radius: 4
            color: Qt.rgba(row.badgeColor.r, row.badgeColor.g, row.badgeColor.b, 0.2)
        }
    }
}
