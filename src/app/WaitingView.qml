import QtQuick
import QtQuick.Controls.Material

// Shown while the sign-in state is not known yet.
Item {
    objectName: "waitingView"

    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }
}
