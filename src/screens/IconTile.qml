import QtQuick
import QtQuick.Controls.Material
import Ferrolyn

// An icon on a rounded tile in the primary-container colours.
Rectangle {
    property string iconName
    property int size: 56

    implicitWidth: size
    implicitHeight: size
    radius: size * 0.32
    color: Theme.colors.primaryContainer
    Behavior on color { ColorAnimation { duration: Theme.switchDuration } }

    Icon {
        anchors.centerIn: parent
        name: parent.iconName
        size: parent.size * 0.5
        color: Theme.colors.onPrimaryContainer
    }
}
