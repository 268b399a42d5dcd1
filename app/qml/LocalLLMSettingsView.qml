import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.App
import Mindloom.Desktop

// The "Local LLM" page: the device, the model scheme in force and the state of its models.
Item {
    id: page

    required property LocalLLMSettingsViewModel model
    // True while the page is on screen; each showing prepares it anew.
    property bool shown: false

    onShownChanged: if (shown && model) model.prepare()
    Component.onCompleted: if (shown) model.prepare()

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Label {
            Layout.fillWidth: true
            Layout.margins: 12
            text: "Smart Model Configuration"
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }

        ScrollView {
            id: scroll

            objectName: "localLLMScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 600
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 20

                Item { Layout.preferredHeight: 0 }

                // ---- Device
                Card {
                    objectName: "deviceCard"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    symbol: "desktopcomputer"
                    title: "Device Information"
                    tint: Theme.blue

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: page.model.hasCapability
                        spacing: 10

                        InfoRow { Layout.fillWidth: true; icon: "cpu"; title: "Chip"; value: page.model.chipText }
                        InfoRow { Layout.fillWidth: true; icon: "memorychip"; title: "Memory"; value: page.model.memoryText }
                        InfoRow {
                            Layout.fillWidth: true
                            icon: "gauge"
                            title: "Performance Rating"
                            value: page.model.ratingText
                            badge: page.model.ratingText
                            badgeColor: Theme.assetColor(page.model.ratingColorName)
                        }
                        InfoRow { Layout.fillWidth: true; icon: "thermometer"; title: "Thermal Assessment"; value: page.model.thermalText }
                    }

                    RowLayout {
                        visible: !page.model.hasCapability && page.model.isDetecting
                        SmallSpinner {}
                        Label { text: "Detecting device information..."; color: Theme.secondaryText }
                    }

                    Label {
                        visible: !page.model.hasCapability && !page.model.isDetecting
                        text: "Device information unavailable"
                        color: Theme.secondaryText
                    }
                }

                // ---- Scheme
                Card {
                    objectName: "schemeCard"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    symbol: "sparkles"
                    title: "Smart Configuration Scheme"
                    tint: Theme.purple

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: page.model.hasScheme
                        spacing: 12

                        RowLayout {
                            Layout.fillWidth: true

                            ColumnLayout {
                                spacing: 4
                                Label {
                                    text: page.model.schemeName
                                    font.pixelSize: Theme.title3Size
                                    font.bold: true
                                }
                                Label {
                                    text: page.model.schemeMemoryHint
                                    font.pixelSize: Theme.subheadlineSize
                                    color: Theme.secondaryText
                                }
                            }
                            Item { Layout.fillWidth: true }
                            Rectangle {
                                readonly property color tint: Theme.standardColor(page.model.schemeBadgeColorName)
                                implicitWidth: badgeRow.implicitWidth + 20
                                implicitHeight: badgeRow.implicitHeight + 12
                                radius: 6
                                color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)

                                Row {
                                    id: badgeRow
                                    anchors.centerIn: parent
                                    spacing: 4
                                    SymbolIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        symbol: page.model.schemeBadgeSymbol
                                        size: 14
                                        color: Theme.standardColor(page.model.schemeBadgeColorName)
                                    }
                                    Label {
                                        text: page.model.schemeName
                                        font.pixelSize: Theme.captionSize
                                        color: Theme.standardColor(page.model.schemeBadgeColorName)
                                    }
                                }
                            }
                        }

                        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.separator }

                        Label {
                            Layout.fillWidth: true
                            text: "Model Configuration"
                            font.pixelSize: Theme.subheadlineSize
                            font.weight: Font.Medium
                        }
                        ModelRow { Layout.fillWidth: true; symbol: "brain"; label: "LLM Model"; value: page.model.llmModelName }
                        ModelRow { Layout.fillWidth: true; symbol: "doc.text.viewfinder"; label: "OCR Model"; value: page.model.ocrModelName }

                        RowLayout {
                            Layout.topMargin: 4
                            spacing: 8
                            SymbolIcon {
                                symbol: page.model.thinkingModeSymbol
                                color: Theme.standardColor(page.model.thinkingModeColorName)
                            }
                            Label {
                                text: page.model.thinkingModeText
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                    }

                    RowLayout {
                        visible: !page.model.hasScheme
                        SmallSpinner {}
                        Label { text: "Configuring recommended scheme..."; color: Theme.secondaryText }
                    }
                }

                // ---- Downloads
                Card {
                    objectName: "downloadCard"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    symbol: "cube.box"
                    title: "Model Download Status"
                    tint: Theme.green
                    headerAccessories: [
                        SmallSpinner { visible: page.model.isConfiguringScheme }
                    ]

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: page.model.hasScheme
                        spacing: 10

                        Repeater {
                            model: page.model.modelStatuses

                            delegate: RowLayout {
                                id: status

                                required property string label
                                required property bool isDownloaded
                                required property string statusText
                                required property string symbol
                                required property string colorName

                                Layout.fillWidth: true
                                spacing: 8
                                SymbolIcon {
                                    symbol: status.symbol
                                    // The filled check keeps its own green; the open circle is gray.
                                    color: status.isDownloaded ? "transparent" : Theme.gray
                                }
                                Label { text: status.label; font.pixelSize: Theme.subheadlineSize }
                                // Drawn from the row's right edge: a status that changes keeps
                                // its place under the others, whatever width it had before.
                                Label {
                                    objectName: "modelStatusText"
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignRight
                                    text: status.statusText
                                    font.pixelSize: Theme.captionSize
                                    color: Theme.standardColor(status.colorName)
                                }
                            }
                        }

                        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.separator }

                        ColumnLayout {
                            objectName: "downloadBlock"
                            Layout.fillWidth: true
                            visible: page.model.showsDownload
                            spacing: 8

                            RowLayout {
                                SmallSpinner {}
                                Label {
                                    text: page.model.downloadingText
                                    textFormat: Text.PlainText
                                    font.pixelSize: Theme.subheadlineSize
                                    color: Theme.secondaryText
                                }
                            }
                            ProgressBar {
                                Layout.fillWidth: true
                                Layout.minimumWidth: 100
                                visible: page.model.hasDownloadProgress
                                from: 0
                                to: 1
                                value: page.model.downloadFraction
                                palette.highlight: Theme.blue
                            }
                            Label {
                                visible: page.model.hasDownloadProgress
                                text: page.model.downloadPercentText
                                font.pixelSize: Theme.captionSize
                                color: Theme.blue
                            }
                        }

                        RowLayout {
                            visible: !page.model.showsDownload && page.model.allModelsReady
                            spacing: 8
                            SymbolIcon { symbol: "checkmark.circle.fill"; color: "transparent" }
                            Label { text: "All Models Ready"; font.pixelSize: Theme.subheadlineSize; color: Theme.green }
                        }

                        Button {
                            objectName: "downloadRequiredModelsButton"
                            Layout.fillWidth: true
                            visible: !page.model.showsDownload && !page.model.allModelsReady
                            highlighted: true
                            text: "Download Required Models"
                            icon.source: "qrc:/qt/qml/Mindloom/Desktop/icons/arrow.down.circle.fill.svg"
                            icon.color: Theme.palette.buttonText
                            onClicked: page.model.downloadRequiredModels()
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 8
                            spacing: 8
                            SymbolIcon { symbol: "internaldrive"; color: Theme.secondaryText }
                            Label { text: "Storage Used"; color: Theme.secondaryText }
                            Item { Layout.fillWidth: true }
                            Label {
                                objectName: "storageUsed"
                                text: page.model.storageUsedText
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                    }

                    Label {
                        visible: !page.model.hasScheme
                        text: "Waiting for scheme configuration..."
                        color: Theme.secondaryText
                    }
                }

                Item { Layout.preferredHeight: 0 }
            }
        }
    }

    Dialog {
        id: errorAlert

        objectName: "settingsError"
        Overlay.modal: Rectangle { color: Theme.dim }
        title: "Error"
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: Overlay.overlay
        width: Math.min(400, page.width - 40)
        visible: page.model.showingError.length > 0

        Label {
            width: errorAlert.availableWidth
            text: page.model.showingError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                text: "OK"
                onClicked: errorAlert.accept()
            }
        }

        onAccepted: page.model.dismissError()
    }

    component ModelRow: RowLayout {
        id: modelRow

        property string symbol
        property string label
        property string value

        spacing: 8
        SymbolIcon {
            Layout.preferredWidth: 20
            symbol: modelRow.symbol
            color: Theme.blue
        }
        Label {
            text: modelRow.label
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        Label {
            text: modelRow.value
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            font.weight: Font.Medium
        }
    }
}
