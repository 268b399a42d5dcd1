pragma Singleton
import QtQuick
import Mindloom.Desktop

// Fonts and colours of the screens: the system text styles as sizes relative to the
// application font, the standard colours in their light and dark forms, and the named colours
// of the application's own (the local-model page's rating badge).
QtObject {
    id: theme

    readonly property SystemPalette palette: SystemPalette {
        colorGroup: SystemPalette.Active
    }
    readonly property SystemPalette disabledPalette: SystemPalette {
        colorGroup: SystemPalette.Disabled
    }
    readonly property bool dark: Appearance.isDark

    // The application font, whose size may be given in points (at 96 dots per inch here).
    readonly property FontMetrics metrics: FontMetrics {}
    readonly property real bodySize: metrics.font.pixelSize > 0 ? metrics.font.pixelSize
                                                                 : Math.round(metrics.font.pointSize * 96 / 72)
    readonly property real titleSize: Math.round(bodySize * 1.85)
    readonly property real title2Size: Math.round(bodySize * 1.55)
    readonly property real title3Size: Math.round(bodySize * 1.35)
    readonly property real headlineSize: bodySize
    readonly property real subheadlineSize: Math.round(bodySize * 0.92)
    readonly property real captionSize: Math.round(bodySize * 0.85)
    readonly property real caption2Size: Math.round(bodySize * 0.78)

    readonly property color text: palette.windowText
    readonly property color secondaryText: Qt.rgba(text.r, text.g, text.b, 0.62)
    readonly property color tertiaryText: Qt.rgba(text.r, text.g, text.b, 0.4)
    readonly property color windowBackground: palette.window
    readonly property color controlBackground: palette.base
    readonly property color separator: Qt.rgba(text.r, text.g, text.b, 0.18)
    // Behind a modal alert or sheet.
    readonly property color dim: Qt.rgba(0, 0, 0, dark ? 0.45 : 0.25)

    readonly property color blue: dark ? "#0a84ff" : "#007aff"
    readonly property color green: dark ? "#30d158" : "#28a745"
    readonly property color orange: dark ? "#ff9f0a" : "#f08c00"
    readonly property color red: dark ? "#ff453a" : "#e0352b"
    readonly property color purple: dark ? "#bf5af2" : "#9b45c9"
    readonly property color yellow: dark ? "#ffd60a" : "#d4a500"
    readonly property color gray: "#8e8e93"

    // A standard colour by name ("blue", "green", "orange", "red", "purple", "yellow", "gray").
    function standardColor(name: string): color {
        switch (name) {
        case "blue": return blue
        case "green": return green
        case "orange": return orange
        case "red": return red
        case "purple": return purple
        case "yellow": return yellow
        default: return gray
        }
    }

    // A colour the view models name: a standard colour, or "secondary" for secondary text.
    function namedColor(name: string): color {
        return name === "secondary" ? secondaryText : standardColor(name)
    }

    // A colour at an opacity, as the screens lay tints over their backgrounds.
    function tint(base: color, opacity: real): color {
        return Qt.rgba(base.r, base.g, base.b, opacity)
    }

    // The application's own colour of a name ("green", "blue", "orange", "red").
    function assetColor(name: string): color {
        switch (name) {
        case "green": return dark ? "#3ddc6c" : "#1f9d45"
        case "blue": return dark ? "#4aa3ff" : "#0f6fde"
        case "orange": return dark ? "#ffab40" : "#d97706"
        default: return dark ? "#ff6b61" : "#d63a2f"
        }
    }
}
