import QtQuick
import Mindloom.Desktop

// A symbol in a colour the view models name ("green", "blue", "secondary", ...).
SymbolIcon {
    property string colorName

    color: Theme.namedColor(colorName)
}
