import QtQuick
import QtQuick.Controls
import Mindloom.App

// The main window: the root view over its whole content, at 900 × 600 when first opened.
ApplicationWindow {
    id: window

    required property HomeViewModel home

    width: 900
    height: 600
    minimumWidth: 640
    minimumHeight: 440
    title: "Mindloom"

    HomeView {
        anchors.fill: parent
        home: window.home
    }

    Shortcut {
        sequences: [StandardKey.Preferences]
        onActivated: window.home.openSettings()
    }
}
