import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// One configured sync folder with its cloud place and its actions.
Rectangle {
    id: tile

    // A map with "path", "cloudPrefix" and "displayName".
    property var folder

    implicitHeight: column.implicitHeight + 32
    radius: 20
    color: "transparent"
    border.width: 1
    border.color: Theme.colors.outlineVariant

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 14

            IconTile {
                iconName: "folder"
                size: 44
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "folderName"
                    Layout.fillWidth: true
                    text: tile.folder.displayName
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    objectName: "folderPath"
                    Layout.fillWidth: true
                    text: tile.folder.path
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8

            SmallChip {
                objectName: "cloudChip"
                label: tile.folder.cloudPrefix.trim().length > 0 ? "Cloud: " + tile.folder.cloudPrefix
                                                                  : "Cloud: Hauptordner"
            }
            PillButton {
                objectName: "openFolderButton"
                outlined: true
                // Finder and the Apple logo are macOS words; elsewhere the
                // desktop's file manager opens the folder.
                readonly property bool onMac: Qt.platform.os === "osx"
                text: onMac ? "Im Finder öffnen" : "Im Dateimanager öffnen"
                brandGlyph: onMac ? "\uf179" : ""
                iconName: onMac ? "" : "folder_open"
                onClicked: SyncService.openFolder(tile.folder.path)
            }
            PillButton {
                objectName: "unlinkFolderButton"
                outlined: true
                text: "Trennen"
                iconName: "link_off"
                enabled: !SyncService.isSyncing
                onClicked: SyncService.unlinkFolder(tile.folder.path)
            }
        }
    }
}
