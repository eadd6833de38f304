import QtQuick
import QtQuick.Controls.Material

// A Material icon by its ligature name ("cloud_done", "sync", ...).
Label {
    property string name
    property int size: 20

    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
