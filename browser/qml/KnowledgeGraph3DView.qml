import QtQuick
import QtQuick3D
import Mindloom.Desktop
import Mindloom.Browser

// The 3D graph of a knowledge base: documents as green boxes, entities as glowing purple
// spheres, relations as thin grey rods, each node's label above it facing the camera, on
// black. A drag orbits the camera round the graph, a right, middle or Shift drag pans it, the
// wheel zooms, a click on a node or its
// label selects it and shows its card at the bottom; a click elsewhere clears it.
Item {
    id: root

    property KnowledgeBaseDetailViewModel screen

    KnowledgeGraph3DViewModel {
        id: graphScene

        objectName: "graphScene"
        screen: root.screen
    }

    View3D {
        id: view

        objectName: "graphView3D"
        anchors.fill: parent
        camera: camera

        environment: SceneEnvironment {
            backgroundMode: SceneEnvironment.Color
            clearColor: "black"
            antialiasingMode: SceneEnvironment.MSAA
            antialiasingQuality: SceneEnvironment.High
        }

        PerspectiveCamera {
            id: camera

            position: graphScene.cameraPosition
            rotation: graphScene.cameraRotation
            fieldOfView: graphScene.fieldOfView
            clipNear: 0.1
            clipFar: 1000
        }

        // The ambient light: Qt Quick 3D has no light of that kind, so it is a light that casts
        // nothing (black) and only lifts every surface by its ambient colour.
        DirectionalLight {
            objectName: "ambientLight"
            color: "black"
            ambientColor: Qt.rgba(0.35, 0.35, 0.35, 1)
            brightness: 1
        }
        PointLight {
            objectName: "omniLight"
            position: Qt.vector3d(0, 0, 20)
            brightness: 1
            constantFade: 1
            linearFade: 0
            quadraticFade: 0
        }
        DirectionalLight {
            position: Qt.vector3d(10, 10, 10)
            rotation: graphScene.directionalLightRotation
            brightness: 0.8
        }

        Model {
            geometry: GraphShapeGeometry { shape: GraphShapeGeometry.ChamferedBox }
            instancing: graphScene.documents
            materials: PrincipledMaterial {
                baseColor: Theme.green
                metalness: 0
                roughness: 0.5
            }
        }
        Model {
            geometry: GraphShapeGeometry { shape: GraphShapeGeometry.Sphere }
            instancing: graphScene.entities
            materials: PrincipledMaterial {
                baseColor: Theme.purple
                emissiveFactor: Qt.vector3d(Theme.purple.r * 0.3, Theme.purple.g * 0.3, Theme.purple.b * 0.3)
                metalness: 0
                roughness: 0.5
            }
        }
        Model {
            geometry: GraphShapeGeometry { shape: GraphShapeGeometry.Sphere }
            instancing: graphScene.chunks
            materials: PrincipledMaterial {
                baseColor: Theme.gray
                opacity: 0.8
                metalness: 0
                roughness: 0.5
            }
        }
        Model {
            geometry: GraphShapeGeometry { shape: GraphShapeGeometry.Rod }
            instancing: graphScene.rods
            materials: PrincipledMaterial {
                baseColor: Qt.rgba(0.5, 0.5, 0.5, 1)
                opacity: 0.4
                lighting: PrincipledMaterial.NoLighting
            }
        }

        // Each label turns with the camera, so it always faces the viewer.
        // qmllint disable unqualified
        // (Delegates below reach the file's ids; Qt 6.4's qmllint flags that, and the pragma that
        // tells it otherwise comes with Qt 6.5.)
        Repeater3D {
            model: graphScene.labels
            delegate: Node {
                id: label

                required property string text
                required property vector3d labelPosition
                required property real letterHeight

                position: labelPosition
                rotation: graphScene.cameraRotation
                scale: Qt.vector3d(letterHeight / graphScene.labelPixelSize, letterHeight / graphScene.labelPixelSize,
                                   letterHeight / graphScene.labelPixelSize)

                Text {
                    x: -implicitWidth / 2
                    y: -implicitHeight / 2
                    text: label.text
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: graphScene.labelPixelSize
                }
            }
        }
        // qmllint enable unqualified
    }

    MouseArea {
        id: mouse

        property point pressed
        property point last
        property bool dragged: false

        objectName: "graphMouseArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        onPressed: event => {
            pressed = Qt.point(event.x, event.y)
            last = pressed
            dragged = false
        }
        onPositionChanged: event => {
            if (!dragged && Math.abs(event.x - pressed.x) + Math.abs(event.y - pressed.y) < 4)
                return
            dragged = true
            // The left button orbits; the right or middle button, or Shift, pans.
            if ((event.buttons & Qt.LeftButton) && !(event.modifiers & Qt.ShiftModifier))
                graphScene.orbit(event.x - last.x, event.y - last.y)
            else
                graphScene.pan(event.x - last.x, event.y - last.y, height)
            last = Qt.point(event.x, event.y)
        }
        onClicked: event => {
            if (!dragged && event.button === Qt.LeftButton)
                graphScene.click(event.x, event.y, width, height)
        }
        onWheel: event => graphScene.zoom(event.angleDelta.y / 120)
    }

    // Over the scene and every label in it.
    NodeDetailCard {
        id: card

        objectName: "nodeDetailCard"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(400, parent.width - 32)
        badgeText: graphScene.cardBadgeText
        colorName: graphScene.cardColorName
        title: graphScene.cardTitle
        description: graphScene.cardDescription
        descriptionIsPlaceholder: graphScene.cardDescriptionIsPlaceholder
        visible: opacity > 0
        opacity: 0
        onCloseRequested: graphScene.closeCard()
        transform: Translate {
            id: slide
        }

        // Shown at once; on leaving it slides down out of view while it fades.
        Connections {
            target: graphScene
            function onSelectionChanged() {
                if (graphScene.hasSelection) {
                    leaving.stop()
                    card.opacity = 1
                    slide.y = 0
                } else {
                    leaving.start()
                }
            }
        }
        ParallelAnimation {
            id: leaving

            NumberAnimation {
                target: card
                property: "opacity"
                to: 0
                duration: 250
                easing.type: Easing.InOutQuad
            }
            NumberAnimation {
                target: slide
                property: "y"
                to: card.height + 16
                duration: 250
                easing.type: Easing.InOutQuad
            }
        }
    }
}
