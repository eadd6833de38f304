import QtQuick
import Ferrolyn
import "../screens"

// The sync screen for one sign-in: created anew by the gate after each
// sign-in, it starts the sync controller and one update check right after it
// is built, without waiting for either.
Item {
    objectName: "desktopSyncBootstrap"

    Timer {
        interval: 0
        running: true
        onTriggered: {
            SyncService.startForAuthenticatedUser();
            UpdateService.checkForUpdates(false);
        }
    }

    DesktopSyncScreen {
        anchors.fill: parent
    }
}
