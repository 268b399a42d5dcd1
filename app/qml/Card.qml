import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// A card of the local-model page: a tinted rounded panel opening with a symbol and a title.
Rectangle {
    id: card

    property string symbol
    property string title
    property color tint: Theme.blue
    // Items shown right of the title (the download card's spinner).
    property alias headerAccessories: accessories.data
    default property alias content: body.data

    implicitHeight: layout.implicitHeight + 2 * 16
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.05)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)

    ColumnLayout {
        id: layout

        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            SymbolIcon {
                symbol: card.symbol
                size: 22
                color: card.tint
            }
            Label {
                text: card.title
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            Row { id: accessories }
        }

        ColumnLayout {
            id: body

            Layout.fillWidth: true
            spacing: 12
        }
    }
}
