import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// One labelled value. The time of the last run gets the wider tile and more
// lines; everything else is cut after two lines.
Card {
    id: tile

    property string label
    property string value
    readonly property bool isLastSync: label === "Letzter Sync"

    implicitWidth: isLastSync ? 220 : 180
    width: implicitWidth
    padding: 18
    spacing: 6

    Label {
        objectName: "infoLabel"
        Layout.fillWidth: true
        text: tile.label
        font.pixelSize: 12
        color: Theme.colors.onSurfaceVariant
        elide: Text.ElideRight
    }
    Label {
        objectName: "infoValue"
        Layout.fillWidth: true
        text: tile.value
        font.weight: Font.Bold
        font.pixelSize: 16
        wrapMode: Text.Wrap
        maximumLineCount: tile.isLastSync ? 4 : 2
        elide: Text.ElideRight
    }
}
