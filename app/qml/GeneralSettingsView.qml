import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop

// The general page: the application's name and version, and its features.
Item {
    id: page

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        Frame {
            Layout.fillWidth: true

            ColumnLayout {
                anchors.fill: parent
                spacing: 4

                Label {
                    text: "Mindloom"
                    font.bold: true
                }
                Label {
                    text: "Version 1.0.0"
                    color: Theme.secondaryText
                }
            }
        }

        Label {
            Layout.leftMargin: 4
            text: "Features"
            font.bold: true
            color: Theme.secondaryText
        }

        Frame {
            Layout.fillWidth: true

            ColumnLayout {
                anchors.fill: parent
                spacing: 10

                Repeater {
                    model: [
                        { text: "OCR Text Recognition", symbol: "doc.text.viewfinder" },
                        { text: "Intelligent Concept Extraction", symbol: "brain.head.profile" },
                        { text: "Local LLM Support", symbol: "cpu" },
                        { text: "Multi-Layer Analysis Strategy", symbol: "arrow.triangle.branch" }
                    ]

                    delegate: RowLayout {
                        id: feature

                        required property var modelData

                        spacing: 8
                        SymbolIcon { symbol: feature.modelData.symbol }
                        Label { text: feature.modelData.text }
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
