import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The strip above a knowledge base's screen that follows its running or paused import, or
// else its last import that ended with failures until it is closed: status, counts, progress
// and the file being read, the imported and failed files when expanded, the error, and the
// buttons for the status.
Column {
    id: root

    required property ImportProgressBannerViewModel banner

    spacing: 0

    Rectangle {
        width: root.width
        implicitHeight: header.implicitHeight + 24
        color: Theme.tint(Theme.gray, 0.08)

        RowLayout {
            id: header

            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            spacing: 12

            ColoredSymbol {
                objectName: "bannerSymbol"
                symbol: root.banner.symbol
                colorName: root.banner.symbolColor
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4

                RowLayout {
                    Label {
                        objectName: "bannerTitle"
                        text: root.banner.title
                        font.pixelSize: Theme.subheadlineSize
                        font.weight: Font.Medium
                    }
                    Label {
                        objectName: "bannerCount"
                        text: root.banner.countText
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                }
                ProgressBar {
                    visible: root.banner.showsProgress
                    Layout.minimumWidth: 180
                    Layout.maximumWidth: 200
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    value: root.banner.progress
                }
                // Kept in the layout between two files while the run goes on, so that the
                // banner's height and its buttons do not move from one file to the next.
                Label {
                    objectName: "bannerCurrentFile"
                    visible: root.banner.showsProgress || root.banner.currentFileText.length > 0
                    Layout.fillWidth: true
                    text: root.banner.currentFileText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.caption2Size
                    color: Theme.secondaryText
                    maximumLineCount: 1
                    elide: Text.ElideMiddle
                }
            }

            Button {
                objectName: "pauseImportButton"
                visible: root.banner.showsPause
                text: "Pause"
                onClicked: root.banner.pause()
            }
            Button {
                objectName: "resumeImportButton"
                visible: root.banner.showsResume
                text: "Resume"
                highlighted: true
                onClicked: root.banner.resume()
            }
            Button {
                objectName: "cancelImportButton"
                visible: root.banner.showsCancel
                text: "Cancel"
                palette.buttonText: Theme.red
                onClicked: root.banner.cancel()
            }
            Button {
                objectName: "closeImportButton"
                visible: root.banner.showsClose
                text: "Close"
                onClicked: root.banner.close()
            }
            ToolButton {
                objectName: "expandImportButton"
                flat: true
                onClicked: root.banner.toggleExpanded()
                contentItem: SymbolIcon {
                    symbol: root.banner.chevronSymbol
                    size: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }

    // The divider and the imported files, while expanded; they open and close over 0.2 s.
    Item {
        objectName: "bannerExpansion"
        width: root.width
        height: root.banner.isExpanded ? expansion.implicitHeight : 0
        visible: height > 0
        clip: true

        Behavior on height {
            NumberAnimation {
                duration: 200
                easing.type: Easing.InOutQuad
            }
        }

        Column {
            id: expansion

            width: parent.width
            Rectangle {
                width: root.width
                height: 1
                color: Theme.separator
            }
            Rectangle {
                width: root.width
                implicitHeight: imported.implicitHeight + 12
                color: Theme.tint(Theme.gray, 0.05)

                ColumnLayout {
                    id: imported

                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 8

                    Label {
                        Layout.topMargin: 8
                        text: "Imported Files"
                        font.pixelSize: Theme.captionSize
                        font.weight: Font.Medium
                        color: Theme.secondaryText
                    }
                    ListView {
                        objectName: "importedFiles"
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(contentHeight + 16, 160)
                        clip: true
                        topMargin: 8
                        bottomMargin: 8
                        leftMargin: 8
                        rightMargin: 8
                        spacing: 4
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        model: root.banner.completedFiles

                        // An imported file has a tick; a failed one a cross and, after its name, why.
                        delegate: RowLayout {
                            id: fileRow

                            required property string fileName
                            required property bool failed
                            required property string reason

                            width: ListView.view.width - 16
                            spacing: 6
                            SymbolIcon {
                                Layout.alignment: Qt.AlignTop
                                symbol: fileRow.failed ? "xmark.circle.fill" : "checkmark.circle.fill"
                                size: Theme.captionSize
                                color: fileRow.failed ? Theme.red : "transparent"  // the tick's own green
                            }
                            Label {
                                Layout.alignment: Qt.AlignTop
                                Layout.fillWidth: !fileRow.failed
                                Layout.maximumWidth: fileRow.failed ? fileRow.width * 0.4 : -1
                                text: fileRow.fileName
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.captionSize
                                maximumLineCount: 1
                                elide: Text.ElideMiddle
                            }
                            // Whole, over as many lines as it takes: why a file is missing is
                            // what the user has to read.
                            Label {
                                objectName: "failedFileReason"
                                visible: fileRow.failed
                                Layout.fillWidth: true
                                text: fileRow.reason
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
        }
    }

    // The task's error, whatever its status.
    RowLayout {
        visible: root.banner.errorText.length > 0
        width: root.width - 32
        x: 16
        height: implicitHeight + 8

        SymbolIcon {
            symbol: "exclamationmark.triangle.fill"
            color: "transparent"  // the symbol's own orange
        }
        Label {
            objectName: "bannerError"
            Layout.fillWidth: true
            text: root.banner.errorText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }
}
