import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.App
import Mindloom.Desktop

// Two tabs: "General" and "Local LLM".
Item {
    id: root

    required property LocalLLMSettingsViewModel localLLMSettings
    // Whether the window shows, so that the local-model page knows when it is shown.
    property bool shown: true

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs

            Layout.fillWidth: true

            TabButton {
                objectName: "generalTab"
                text: "General"
                icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/gear.svg"
                icon.width: 16
                icon.height: 16
                icon.color: Theme.text
            }
            TabButton {
                objectName: "localLLMTab"
                text: "Local LLM"
                icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/brain.svg"
                icon.width: 16
                icon.height: 16
                icon.color: Theme.text
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            GeneralSettingsView {}

            LocalLLMSettingsView {
                model: root.localLLMSettings
                shown: root.shown && tabs.currentIndex === 1
            }
        }
    }
}
