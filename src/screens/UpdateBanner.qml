import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// Offers the latest release: what it is, up to three of its notes, and the
// download; "Später" only when the release may be skipped.
Card {
    id: banner

    visible: UpdateService.hasRelease

    RowLayout {
        Layout.fillWidth: true
        spacing: 16

        IconTile {
            iconName: "rocket_launch"
            size: 48
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Label {
                objectName: "bannerTitle"
                text: "Update verfügbar"
                font.pixelSize: 18
                font.weight: Font.Bold
            }
            Label {
                objectName: "bannerText"
                Layout.fillWidth: true
                text: "Ferrolyn " + UpdateService.version + " für " + UpdateService.label
                      + " ist verfügbar. Installiert ist Version " + UpdateService.installedVersion + "."
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }

    Flow {
        objectName: "noteChips"
        Layout.fillWidth: true
        visible: UpdateService.notes.length > 0
        spacing: 8

        Repeater {
            model: UpdateService.notes.slice(0, 3)
            SmallChip {
                objectName: "noteChip"
                label: modelData
            }
        }
    }

    Row {
        spacing: 12

        PillButton {
            objectName: "openDownloadButton"
            text: "Download öffnen"
            iconName: "download"
            onClicked: UpdateService.openDownloadPage()
        }
        PillButton {
            objectName: "laterButton"
            visible: !UpdateService.mandatory
            outlined: true
            text: "Später"
            iconName: "schedule"
            onClicked: UpdateService.dismissCurrentUpdate()
        }
    }
}
