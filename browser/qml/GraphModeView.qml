import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mindloom.Desktop
import Mindloom.Browser

// The graph modes until the web chart takes over: "Loading graph..." until the graph is read
// (asking for it each time it comes on screen), then, in the 3D mode, the 3D graph.
Item {
    id: root

    required property KnowledgeBaseDetailViewModel screen

    Component.onCompleted: if (!screen.hasGraph) screen.loadGraph()

    ColumnLayout {
        objectName: "graphLoading"
        visible: !root.screen.hasGraph
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: visible
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            scale: 1.2
        }
        Label {
            text: "Loading graph..."
            font.pixelSize: Theme.headlineSize
            color: Theme.secondaryText
        }
    }

    // A new 3D view each time the mode is shown, with no node selected.
    // qmllint disable unqualified
    // (Components below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
    // tells it otherwise comes with Qt 6.5.)
    Loader {
        anchors.fill: parent
        active: root.screen.hasGraph && root.screen.viewMode === KnowledgeBaseDetailViewModel.ThreeD
        sourceComponent: KnowledgeGraph3DView {
            screen: root.screen
        }
    }
    // qmllint enable unqualified
}
