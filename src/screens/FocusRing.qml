import QtQuick
import Ferrolyn

// The ring around a control that has the keyboard focus; it fills its
// parent and stands a little outside it.
Rectangle {
    property real targetRadius: 0

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: targetRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.colors.primary
}
