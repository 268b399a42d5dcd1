import QtQuick
import QtQuick.Controls

// The small indeterminate spinner of the sidebar and the settings cards.
BusyIndicator {
    property real extent: 24

    running: visible
    implicitWidth: extent
    implicitHeight: extent
    padding: 0
}
