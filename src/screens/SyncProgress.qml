import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// How far the running sync is: files dealt with of those known so far, the
// file in hand and, while it travels, its bytes, rate and time remaining.
Card {
    id: progress

    readonly property int done: SyncService.progressFilesDone
    readonly property int total: SyncService.progressFilesToCheck

    padding: 18
    spacing: 8

    ProgressBar {
        objectName: "progressBar"
        Layout.fillWidth: true
        from: 0
        to: Math.max(progress.total, 1)
        value: Math.min(progress.done, progress.total)
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        Label {
            objectName: "progressCount"
            text: progress.done + " von " + progress.total + " Dateien"
            font.weight: Font.Bold
        }
        Label {
            objectName: "progressFileName"
            Layout.fillWidth: true
            text: SyncService.progressFileName
            color: Theme.colors.onSurfaceVariant
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignRight
        }
    }
    Label {
        objectName: "progressTransfer"
        Layout.fillWidth: true
        // Keeps its line while empty, so the card does not jump between files.
        text: SyncService.progressTransferText.length > 0 ? SyncService.progressTransferText : " "
        color: Theme.colors.onSurfaceVariant
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignRight
    }
}
