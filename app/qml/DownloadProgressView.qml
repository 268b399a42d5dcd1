import QtQuick
import QtQuick.Controls
import Mindloom.Desktop

// The overlay of a running model download: a dimmed backdrop that takes every click, and a
// card with the download symbol, the status line, the progress bar and "Cancel Download".
Popup {
    id: overlay

    required property real progress
    required property string status
    signal cancelRequested()

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    closePolicy: Popup.NoAutoClose

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 }
    }

    background: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.6)
    }

    // The card sits in the middle of the window, at least 40 points from its sides.
    Rectangle {
        id: card

        objectName: "downloadCard"
        anchors.centerIn: parent
        width: Math.min(overlay.availableWidth - 80, Math.max(280, statusLine.implicitWidth) + 64)
        height: content.implicitHeight + 64
        radius: 16
        // In the dark scheme the primary text colour at 0.8, laid on the window colour so that
        // nothing behind the card shows through it.
        color: Theme.windowBackground

        // A soft shadow around the card.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            z: -1
            radius: parent.radius + 3
            color: "transparent"
            border.width: 3
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: -7
            z: -1
            radius: parent.radius + 7
            color: "transparent"
            border.width: 4
            border.color: Qt.rgba(0, 0, 0, 0.06)
        }

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: Theme.dark
            color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.8)
        }

        Column {
            id: content

            anchors.centerIn: parent
            width: card.width - 64
            spacing: 16

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 80
                height: 80
                radius: 40
                color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.2)

                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "arrow.down.circle.fill"
                    size: 40
                    color: Theme.blue
                }
            }

            Label {
                id: statusLine

                objectName: "downloadStatusLine"
                width: parent.width
                leftPadding: 8
                rightPadding: 8
                text: overlay.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Theme.headlineSize
                font.bold: true
                // In the dark scheme the card is light, so its text is dark.
                color: Theme.dark ? Theme.windowBackground : Theme.text
            }

            ProgressBar {
                objectName: "downloadProgressBar"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 280
                from: 0
                to: 1
                value: overlay.progress
                palette.highlight: Theme.blue
            }

            Item {
                width: 1
                height: 8
            }

            Button {
                id: cancelButton

                objectName: "cancelDownloadButton"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                leftPadding: 20
                rightPadding: 20
                topPadding: 8
                bottomPadding: 8
                text: "Cancel Download"
                font.pixelSize: Theme.subheadlineSize
                contentItem: Label {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: Theme.red
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: 8
                    color: cancelButton.down ? Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.12) : "transparent"
                    border.width: 1
                    border.color: Theme.red
                }
                onClicked: overlay.cancelRequested()
            }
        }
    }
}
