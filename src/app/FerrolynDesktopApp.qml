import QtQuick
import QtQuick.Controls.Material
import QtQuick.Window
import Ferrolyn
import "../screens"

// The window's content: the light or dark look the desktop asks for, the
// window title, and the gate that picks the screen.
Pane {
    id: app
    objectName: "ferrolynDesktopApp"

    padding: 0
    locale: Qt.locale("en_US")
    font.family: Theme.fontFamily
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.colors.primary
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    Material.background: Theme.windowBackground

    background: Rectangle {
        objectName: "windowBackground"
        color: Theme.windowBackground
        Behavior on color { ColorAnimation { duration: Theme.switchDuration } }
    }

    Binding {
        target: app.Window.window
        when: app.Window.window !== null
        property: "title"
        value: "Ferrolyn"
    }

    DesktopAuthGate {
        anchors.fill: parent
    }
}
