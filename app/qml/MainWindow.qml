import QtQuick
import QtQuick.Controls
import Mindloom.App
import Mindloom.Desktop

// The main window: the root view over its whole content, at 900 × 600 when first opened.
ApplicationWindow {
    id: window

    required property HomeViewModel home

    width: 900
    height: 600
    minimumWidth: 640
    minimumHeight: 440
    title: "Mindloom"

    // Back in the window after a while elsewhere: what could not be read is read again.
    onActiveChanged: if (active) window.home.sidebar.windowActivated()

    // The controls take the application's palette (Fusion on Qt 6.4 takes only the platform
    // theme's), so that they follow a dark palette like the rest.
    palette.window: Theme.palette.window
    palette.windowText: Theme.palette.windowText
    palette.base: Theme.palette.base
    palette.alternateBase: Theme.palette.alternateBase
    palette.text: Theme.palette.text
    palette.button: Theme.palette.button
    palette.buttonText: Theme.palette.buttonText
    palette.highlight: Theme.palette.highlight
    palette.highlightedText: Theme.palette.highlightedText
    palette.light: Theme.palette.light
    palette.midlight: Theme.palette.midlight
    palette.mid: Theme.palette.mid
    palette.dark: Theme.palette.dark
    palette.shadow: Theme.palette.shadow
    palette.placeholderText: Theme.palette.placeholderText
    palette.toolTipBase: Theme.palette.base
    palette.toolTipText: Theme.palette.text
    palette.disabled.windowText: Theme.disabledPalette.windowText
    palette.disabled.text: Theme.disabledPalette.text
    palette.disabled.buttonText: Theme.disabledPalette.buttonText

    HomeView {
        anchors.fill: parent
        home: window.home
    }

    RevealFailureAlert {}

    Shortcut {
        // qmllint disable unqualified
        // (Qt 6.4's qmllint does not know the StandardKey enumeration.)
        sequences: [StandardKey.Preferences]
        // qmllint enable unqualified
        onActivated: window.home.openSettings()
    }
}
