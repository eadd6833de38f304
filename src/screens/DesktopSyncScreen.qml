import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// The signed-in user's screen: account, sync status, an offered update,
// storage, folders, the last run and its error, and the user's actions.
// Everything shown is re-read from the services; every action is a service
// operation whose outcome arrives as a notification.
Item {
    id: screen
    objectName: "desktopSyncScreen"

    readonly property int folderCount: SyncService.folders.length

    component CardTitle: Label {
        font.pixelSize: 20
        font.weight: Font.Bold
    }

    component Subtitle: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.colors.onSurfaceVariant
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 64
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(820, screen.width - 48)
            x: (screen.width - width) / 2
            y: 32
            spacing: 20

            // The account on the left, status and account actions on the right;
            // the right group moves below when the width is short.
            Flow {
                id: header
                objectName: "header"
                Layout.fillWidth: true
                spacing: 16

                RowLayout {
                    id: headerLeft
                    spacing: 14

                    IconTile {
                        iconName: "cloud_done"
                        size: 52
                    }
                    ColumnLayout {
                        spacing: 2

                        Label {
                            objectName: "title"
                            text: "Ferrolyn Desktop"
                            font.pixelSize: 24
                            font.weight: Font.Bold
                        }
                        Label {
                            objectName: "accountLabel"
                            text: AuthService.accountLabel
                            color: Theme.colors.onSurfaceVariant
                        }
                    }
                }

                Item {
                    readonly property real room: header.width - headerLeft.width - headerRight.width - 2 * header.spacing

                    width: Math.max(room, 0)
                    height: 1
                }

                Flow {
                    id: headerRight
                    readonly property real rowWidth: statusSlot.implicitWidth + updateButton.implicitWidth
                                                     + signOutButton.implicitWidth + 2 * spacing

                    width: Math.min(rowWidth, header.width)
                    spacing: 10

                    // Centred on the buttons' height, as wide as the longest
                    // status, so the header wraps the same way whatever it reads.
                    Item {
                        id: statusSlot
                        implicitWidth: Math.max(statusPill.implicitWidth, statusPill.widestWidth)
                        implicitHeight: updateButton.implicitHeight

                        StatusPill {
                            id: statusPill
                            objectName: "statusPill"
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.right: parent.right
                            label: SyncService.statusLabel
                        }
                    }
                    PillButton {
                        id: updateButton
                        objectName: "checkUpdatesButton"
                        outlined: true
                        text: "Update prüfen"
                        iconName: "system_update"
                        busy: UpdateService.isChecking
                        enabled: !UpdateService.isChecking
                        onClicked: UpdateService.checkForUpdates(true)
                    }
                    PillButton {
                        id: signOutButton
                        objectName: "signOutButton"
                        outlined: true
                        text: "Abmelden"
                        iconName: "logout"
                        enabled: !AuthService.isBusy
                        onClicked: SyncService.signOut()
                    }
                }
            }

            // Right under the header, so a run's progress is in view
            // without scrolling.
            SyncProgress {
                objectName: "syncProgress"
                Layout.fillWidth: true
                visible: SyncService.isSyncing
            }

            UpdateBanner {
                objectName: "updateBanner"
                Layout.fillWidth: true
                visible: UpdateService.hasOfferedUpdate
            }

            Card {
                objectName: "storageCard"
                Layout.fillWidth: true

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        CardTitle {
                            text: "Speicherplatz"
                        }
                        Subtitle {
                            objectName: "storageSubtitle"
                            text: SyncService.usageLoaded
                                  ? Formatters.formatFileSize(SyncService.freeBytes) + " frei von "
                                    + Formatters.formatFileSize(SyncService.storageBytes)
                                  : "Speicherplatz wird geladen ..."
                        }
                    }
                    Label {
                        objectName: "usagePercent"
                        text: SyncService.usageLoaded ? SyncService.usagePercent + " %" : "..."
                        font.pixelSize: 32
                        font.weight: Font.Bold
                    }
                }

                Rectangle {
                    id: usageBar
                    objectName: "usageBar"
                    readonly property real value: SyncService.usageFraction

                    Layout.fillWidth: true
                    implicitHeight: 12
                    radius: height / 2
                    color: Theme.colors.surfaceContainerHighest

                    Rectangle {
                        objectName: "usageBarFill"
                        width: parent.width * usageBar.value
                        height: parent.height
                        radius: parent.radius
                        visible: width > 0
                        color: Theme.colors.primary
                    }
                }

                Subtitle {
                    objectName: "usageDetails"
                    text: SyncService.usageLoaded
                          ? Formatters.formatFileSize(SyncService.usedBytes) + " belegt · " + SyncService.fileCount
                            + " Cloud-Dateien"
                          : "Cloud-Status wird aktualisiert"
                }
            }

            Card {
                objectName: "folderCard"
                Layout.fillWidth: true
                spacing: 14

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        CardTitle {
                            text: "Sync-Ordner"
                        }
                        Subtitle {
                            objectName: "folderSubtitle"
                            text: screen.folderCount > 0
                                  ? screen.folderCount + " Ordner werden mit Ferrolyn synchronisiert."
                                  : "Wähle einen oder mehrere Ordner aus, die automatisch synchronisiert werden sollen."
                        }
                    }
                    Rectangle {
                        implicitWidth: Math.max(36, badgeText.implicitWidth + 20)
                        implicitHeight: 36
                        radius: height / 2
                        color: Theme.colors.primaryContainer

                        Label {
                            id: badgeText
                            objectName: "folderCountBadge"
                            anchors.centerIn: parent
                            text: screen.folderCount
                            font.weight: Font.Bold
                            color: Theme.colors.onPrimaryContainer
                        }
                    }
                }

                Repeater {
                    model: SyncService.folders
                    SyncFolderTile {
                        objectName: "syncFolderTile"
                        Layout.fillWidth: true
                        folder: modelData
                    }
                }

                Rectangle {
                    objectName: "noFolderNotice"
                    Layout.fillWidth: true
                    visible: screen.folderCount === 0
                    implicitHeight: noFolderText.implicitHeight + 32
                    radius: 20
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.colors.outlineVariant

                    Label {
                        id: noFolderText
                        anchors.fill: parent
                        anchors.margins: 16
                        text: "Noch kein Ordner ausgewählt"
                        color: Theme.colors.onSurfaceVariant
                    }
                }

                Flow {
                    Layout.fillWidth: true
                    spacing: 10

                    PillButton {
                        objectName: "addFolderButton"
                        text: screen.folderCount > 0 ? "Weiteren Ordner hinzufügen" : "Ordner auswählen"
                        iconName: "folder"
                        enabled: !SyncService.isSyncing
                        onClicked: SyncService.chooseFolder()
                    }
                    PillButton {
                        objectName: "createDefaultFolderButton"
                        outlined: true
                        text: "Ferrolyn-Ordner anlegen"
                        iconName: "create_new_folder"
                        enabled: !SyncService.isSyncing
                        onClicked: SyncService.createDefaultFolder()
                    }
                }

                Switch {
                    objectName: "autostartSwitch"
                    text: "Beim Anmelden starten"
                    checked: Autostart.enabled
                    onToggled: Autostart.setEnabled(checked)
                }
                Label {
                    objectName: "autostartError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: Autostart.errorMessage
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 12

                InfoTile {
                    objectName: "lastSyncTile"
                    label: "Letzter Sync"
                    value: SyncService.lastSyncText
                }
                InfoTile {
                    objectName: "localFilesTile"
                    label: "Lokal erkannt"
                    value: SyncService.lastLocalFiles + " Dateien"
                }
                InfoTile {
                    objectName: "uploadedTile"
                    label: "Hochgeladen"
                    value: SyncService.lastUploaded
                }
                InfoTile {
                    objectName: "downloadedTile"
                    label: "Heruntergeladen"
                    value: SyncService.lastDownloaded
                }
            }

            MessageBox {
                objectName: "syncErrorBox"
                Layout.fillWidth: true
                visible: SyncService.errorMessage.trim().length > 0
                message: SyncService.errorMessage
                isError: true
            }

            MessageBox {
                objectName: "skippedFilesBox"
                Layout.fillWidth: true
                visible: SyncService.skippedText.length > 0
                message: SyncService.skippedText
                isError: true
            }

            MessageBox {
                objectName: "conflictsBox"
                Layout.fillWidth: true
                visible: SyncService.conflictsText.length > 0
                message: SyncService.conflictsText
                isError: false
            }

            MessageBox {
                objectName: "watchLimitBox"
                Layout.fillWidth: true
                visible: SyncService.watchLimitNotice.length > 0
                message: SyncService.watchLimitNotice
                isError: false
            }

            ActivityCard {
                objectName: "activityCard"
                Layout.fillWidth: true
            }

            Flow {
                Layout.fillWidth: true
                spacing: 12

                PillButton {
                    objectName: "syncNowButton"
                    text: SyncService.isSyncing ? "Synchronisiert ..." : "Jetzt synchronisieren"
                    iconName: "sync"
                    busy: SyncService.isSyncing
                    enabled: screen.folderCount > 0 && !SyncService.isSyncing
                    onClicked: SyncService.syncNow()
                }
                PillButton {
                    objectName: "unlinkAllButton"
                    outlined: true
                    text: "Alle Ordner trennen"
                    iconName: "link_off"
                    enabled: screen.folderCount > 0
                    onClicked: SyncService.unlinkAllFolders()
                }
            }
        }
    }
}
