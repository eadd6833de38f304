import QtQuick
import QtQuick.Layouts
import Ferrolyn

// A flat card in the low surface container colour; children stack in a column.
Rectangle {
    default property alias content: column.data
    property int padding: 24
    property alias spacing: column.spacing

    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding
    radius: Theme.cardRadius
    color: Theme.cardColor
    Behavior on color { ColorAnimation { duration: Theme.switchDuration } }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: parent.padding
        spacing: 16
    }
}
