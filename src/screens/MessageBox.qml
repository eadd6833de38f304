import QtQuick
import QtQuick.Controls.Material
import Ferrolyn

// A message over the full width: error-container colours for errors,
// primary-container colours for information.
Rectangle {
    property string message
    property bool isError: false

    implicitHeight: text.implicitHeight + 28
    radius: 16
    color: isError ? Theme.colors.errorContainer : Theme.colors.primaryContainer
    Behavior on color { ColorAnimation { duration: Theme.switchDuration } }

    Label {
        id: text
        objectName: "messageText"
        anchors.fill: parent
        anchors.margins: 14
        text: parent.message
        wrapMode: Text.Wrap
        color: parent.isError ? Theme.colors.onErrorContainer : Theme.colors.onPrimaryContainer
    }
}
