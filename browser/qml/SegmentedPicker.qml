import QtQuick
import QtQuick.Controls

// A row of joined toggle buttons, one of them chosen: the segmented picker of the screens.
Row {
    id: picker

    property var labels: []
    property int currentIndex: 0
    signal activated(int index)

    spacing: -1

    // qmllint disable unqualified
    // (The buttons reach the picker's id; Qt 6.4's qmllint flags that, and the pragma that tells
    // it otherwise comes with Qt 6.5.)
    Repeater {
        model: picker.labels

        Button {
            id: segment

            required property int index
            required property string modelData

            objectName: "segment" + index
            // Each segment as wide as its title: the style's minimum button width would make a
            // short title's segment as wide as a long one's and crowd the header it stands in.
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            horizontalPadding: 12
            text: modelData
            checkable: true
            checked: segment.index === picker.currentIndex
            highlighted: checked
            // The click chooses; the binding above shows what the owner then says is chosen.
            onClicked: {
                checked = Qt.binding(() => segment.index === picker.currentIndex)
                picker.activated(segment.index)
            }
        }
    }
    // qmllint enable unqualified
}
