import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ferrolyn

// The last file events of the runs, newest first: what happened, to which
// cloud path, when. The list scrolls inside the card to keep it compact.
Card {
    id: card

    padding: 18
    spacing: 8

    Label {
        text: "Aktivität"
        font.pixelSize: 20
        font.weight: Font.Bold
    }
    Label {
        objectName: "noActivity"
        visible: list.count === 0
        text: "Noch keine Dateien synchronisiert."
        color: Theme.colors.onSurfaceVariant
    }
    ListView {
        id: list
        objectName: "activityList"
        Layout.fillWidth: true
        implicitHeight: Math.min(contentHeight, 6 * 28)
        visible: count > 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: SyncService.activity
        ScrollBar.vertical: ScrollBar {}

        delegate: RowLayout {
            required property var modelData

            objectName: "activityRow"
            width: ListView.view.width
            height: 28
            spacing: 12

            Label {
                objectName: "activityTime"
                text: modelData.time
                color: Theme.colors.onSurfaceVariant
                font.pixelSize: 13
            }
            Label {
                objectName: "activityKind"
                Layout.preferredWidth: 120
                text: modelData.label
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "activityPath"
                Layout.fillWidth: true
                text: modelData.path
                elide: Text.ElideMiddle
            }
        }
    }
}
