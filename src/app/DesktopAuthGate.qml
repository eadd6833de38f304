import QtQuick
import Ferrolyn
import "../screens"

// Decides from the sign-in state alone what the window shows: the waiting
// view until the sign-in service is ready, the sign-in screen while nobody is
// signed in, else the sync screen in its bootstrap. A notification that keeps
// the decision keeps the shown screen.
Item {
    id: gate
    objectName: "desktopAuthGate"

    readonly property Component decision: !AuthService.isInitialized ? waitingView
                                          : !AuthService.hasCurrentUser ? loginScreen
                                          : syncBootstrap

    Loader {
        anchors.fill: parent
        sourceComponent: gate.decision
    }

    Component {
        id: waitingView
        WaitingView {}
    }
    Component {
        id: loginScreen
        DesktopLoginScreen {}
    }
    Component {
        id: syncBootstrap
        DesktopSyncBootstrap {}
    }
}
