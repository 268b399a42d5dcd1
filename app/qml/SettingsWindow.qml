import QtQuick
import QtQuick.Controls
import Mindloom.App

// The settings window: its tab view at a fixed 800 × 600.
ApplicationWindow {
    id: window

    required property LocalLLMSettingsViewModel localLLMSettings

    width: 800
    height: 600
    minimumWidth: 800
    maximumWidth: 800
    minimumHeight: 600
    maximumHeight: 600
    title: "Settings"

    SettingsView {
        anchors.fill: parent
        localLLMSettings: window.localLLMSettings
        shown: window.visible
    }
}
