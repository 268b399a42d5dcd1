import QtQuick
import QtQuick.Controls.impl

// A symbol of the designed symbol set by its name ("gear", "books.vertical.fill"), drawn as a
// bundled icon in one colour; a transparent colour keeps the icon's own colours.
IconImage {
    id: icon

    property string symbol
    property real size: 16

    width: size
    height: size
    sourceSize.width: size
    sourceSize.height: size
    source: symbol.length > 0 ? "qrc:/qt/qml/Mindloom/Desktop/icons/" + symbol + ".svg" : ""
    color: Theme.text
}
