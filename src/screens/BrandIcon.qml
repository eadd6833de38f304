import QtQuick
import QtQuick.Controls.Material

// A brand mark from the FontAwesome font (Material has none).
Label {
    property string glyph
    property int size: 18

    text: glyph
    font.family: "FontAwesome"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
