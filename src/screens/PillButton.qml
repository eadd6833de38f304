import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import Ferrolyn

// A button with fully rounded ends: filled in the primary colour, or
// outlined (at least 48 high, 18 px inner spacing, label weight 800). While
// `busy` a small spinner takes the icon's place.
T.Button {
    id: control

    property bool outlined: false
    property string iconName
    property string brandGlyph
    property bool busy: false

    readonly property color labelColor: outlined ? Theme.colors.primary : Theme.colors.onPrimary

    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(outlined ? Theme.outlinedButtonMinHeight : 44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: outlined ? Theme.outlinedButtonHorizontalPadding : 22
    rightPadding: outlined ? Theme.outlinedButtonHorizontalPadding : 22
    topPadding: 10
    bottomPadding: 10
    // A button held while its work runs keeps its full colour.
    opacity: enabled || busy ? 1 : 0.45
    font.family: Theme.fontFamily
    font.weight: outlined ? Theme.outlinedButtonLabelWeight : Font.DemiBold

    contentItem: Row {
        spacing: 8

        BusyIndicator {
            objectName: "busyIndicator"
            visible: control.busy
            running: visible
            width: 18
            height: 18
            padding: 0
            anchors.verticalCenter: parent.verticalCenter
            Material.accent: control.labelColor
        }
        Icon {
            visible: !control.busy && control.iconName.length > 0
            name: control.iconName
            size: 18
            color: control.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
        BrandIcon {
            visible: !control.busy && control.brandGlyph.length > 0
            glyph: control.brandGlyph
            color: control.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            objectName: "label"
            text: control.text
            font: control.font
            color: control.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    background: Rectangle {
        radius: height / 2
        color: control.outlined ? "transparent" : Theme.colors.primary
        border.width: control.outlined ? 1 : 0
        border.color: Theme.colors.outline
        Behavior on color { ColorAnimation { duration: Theme.switchDuration } }

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            opacity: control.down ? 0.16 : control.hovered ? 0.08 : 0
        }
        FocusRing {
            targetRadius: parent.radius
            visible: control.visualFocus
        }
    }
}
