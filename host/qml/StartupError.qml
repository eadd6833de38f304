import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// Why the program could not start, for someone who started it without a
// terminal that would show the console.
Window {
    id: dialog

    required property string message

    title: "Ferrolyn kann nicht starten"
    width: 520
    height: Math.max(200, content.implicitHeight + 48)
    color: Material.background
    modality: Qt.ApplicationModal

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: dialog.close()
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            text: "Ferrolyn kann nicht starten"
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        Label {
            objectName: "startupErrorText"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "closeButton"
            Layout.alignment: Qt.AlignRight
            text: "Schließen"
            font.capitalization: Font.MixedCase
            highlighted: true
            onClicked: dialog.close()
        }
    }
}
