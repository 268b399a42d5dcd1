import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.App

// One fact of the device card: symbol, title and value, or a badge in place of the value.
RowLayout {
    id: row

    property string icon
    property string title
    property string value
    // Shown instead of the value when set.
    property Component badge: null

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
        visible: row.badge === null
        text: row.value
        textFormat: Text.PlainText
    }
    Loader {
        visible: row.badge !== null
        sourceComponent: row.badge
    }
}
