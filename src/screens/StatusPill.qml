import QtQuick
import QtQuick.Controls.Material
import Ferrolyn

// The sync status in a pill; every status looks the same.
Rectangle {
    property string label
    // The pill's width for the longest status it can show.
    readonly property real widestWidth: widest.advanceWidth + 28

    implicitWidth: text.implicitWidth + 28
    implicitHeight: text.implicitHeight + 16
    radius: height / 2
    color: Theme.colors.primaryContainer
    Behavior on color { ColorAnimation { duration: Theme.switchDuration } }

    TextMetrics {
        id: widest
        font: text.font
        text: "Synchronisiert gerade"
    }

    Label {
        id: text
        objectName: "statusText"
        anchors.centerIn: parent
        text: parent.label
        font.weight: Font.Bold
        color: Theme.colors.onPrimaryContainer
    }
}
