import QtQuick
import QtQuick.Controls.Material
import Ferrolyn

// A short label in a thin-bordered pill.
Rectangle {
    property string label

    implicitWidth: text.implicitWidth + 20
    implicitHeight: text.implicitHeight + 10
    radius: height / 2
    color: "transparent"
    border.width: 1
    border.color: Theme.colors.outlineVariant

    Label {
        id: text
        objectName: "chipText"
        anchors.centerIn: parent
        text: parent.label
        font.pixelSize: 12
        font.weight: Font.Bold
        color: Theme.colors.onSurfaceVariant
    }
}
