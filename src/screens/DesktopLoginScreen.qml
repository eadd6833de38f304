import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Templates as T
import Ferrolyn

// Sign-in with e-mail and password, account creation, password reset and
// Google or Apple sign-in. Every action goes to the sign-in service; the gate
// replaces this screen once somebody is signed in.
FocusScope {
    id: screen
    objectName: "desktopLoginScreen"

    readonly property bool busy: AuthService.isBusy

    Component.onCompleted: emailField.forceActiveFocus()

    Shortcut {
        sequence: StandardKey.Cancel
        enabled: AuthService.waitingProvider.length > 0
        onActivated: AuthService.cancelProviderSignIn()
    }

    function _submit() {
        focusSink.forceActiveFocus();
        state._submit(nameField.text, emailField.text, passwordField.text);
    }

    function _resetPassword() {
        focusSink.forceActiveFocus();
        state._resetPassword(emailField.text);
    }

    DesktopLoginScreenState {
        id: state
        auth: AuthService
    }

    // Takes the keyboard focus away from the inputs.
    Item {
        id: focusSink
        focus: false
    }

    component Segment: T.Button {
        id: segment

        property string iconName
        // Which end of the switch this part forms.
        property bool atStart: true

        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: 44
        leftPadding: 16
        rightPadding: 16
        opacity: enabled ? 1 : 0.45
        font.weight: Font.DemiBold

        contentItem: Row {
            spacing: 8
            Icon {
                name: segment.checked ? "check" : segment.iconName
                size: 18
                color: segment.checked ? Theme.colors.onSecondaryContainer : Theme.colors.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: segment.text
                font: segment.font
                color: segment.checked ? Theme.colors.onSecondaryContainer : Theme.colors.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Item {
            Rectangle {
                anchors.fill: parent
                radius: height / 2
                color: segment.checked ? Theme.colors.secondaryContainer : "transparent"
            }
            Rectangle {
                width: parent.width / 2
                height: parent.height
                x: segment.atStart ? parent.width / 2 : 0
                color: segment.checked ? Theme.colors.secondaryContainer : "transparent"
            }
            FocusRing {
                targetRadius: height / 2
                visible: segment.visualFocus
            }
        }
    }

    component Field: TextField {
        id: field

        property string iconName

        Layout.fillWidth: true
        leftPadding: 40
        selectByMouse: true

        FocusRing {
            targetRadius: 4
            visible: field.activeFocus
        }
        Icon {
            name: field.iconName
            color: Theme.colors.onSurfaceVariant
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
        }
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
            width: Math.min(520, screen.width - 48)
            x: (screen.width - width) / 2
            y: 32
            spacing: 16

            IconTile {
                Layout.alignment: Qt.AlignHCenter
                iconName: "cloud_done"
                size: 72
            }

            Label {
                objectName: "title"
                Layout.fillWidth: true
                text: "Ferrolyn Desktop"
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 30
                font.weight: Font.Bold
            }

            Label {
                objectName: "introduction"
                Layout.fillWidth: true
                text: "Melde dich an, damit dein Desktop-Ordner sicher mit deinem Ferrolyn-Konto synchronisiert wird."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }

            Card {
                Layout.fillWidth: true
                spacing: 14

                Rectangle {
                    objectName: "modeSwitch"
                    Layout.fillWidth: true
                    implicitHeight: 44
                    radius: 22
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.colors.outline

                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 1
                        spacing: 0

                        Segment {
                            objectName: "signInModeButton"
                            Layout.fillWidth: true
                            text: "Einloggen"
                            iconName: "login"
                            checked: !state.isRegisterMode
                            enabled: !screen.busy
                            onClicked: state.isRegisterMode = false
                        }
                        Rectangle {
                            Layout.fillHeight: true
                            implicitWidth: 1
                            color: Theme.colors.outline
                        }
                        Segment {
                            objectName: "registerModeButton"
                            Layout.fillWidth: true
                            text: "Konto erstellen"
                            iconName: "person_add"
                            atStart: false
                            checked: state.isRegisterMode
                            enabled: !screen.busy
                            onClicked: state.isRegisterMode = true
                        }
                    }
                }

                Field {
                    id: nameField
                    objectName: "nameField"
                    visible: state.isRegisterMode
                    placeholderText: "Name optional"
                    iconName: "badge"
                    onAccepted: emailField.forceActiveFocus()
                }

                Field {
                    id: emailField
                    objectName: "emailField"
                    placeholderText: "E-Mail-Adresse"
                    iconName: "alternate_email"
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onAccepted: passwordField.forceActiveFocus()
                }

                Field {
                    id: passwordField
                    objectName: "passwordField"
                    placeholderText: "Passwort"
                    iconName: "lock"
                    rightPadding: 44
                    echoMode: state.showPassword ? TextInput.Normal : TextInput.Password
                    passwordCharacter: "\u2022"
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    onAccepted: {
                        if (!screen.busy)
                            screen._submit();
                    }

                    ToolButton {
                        objectName: "showPasswordButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        focusPolicy: Qt.NoFocus
                        contentItem: Icon {
                            name: state.showPassword ? "visibility_off" : "visibility"
                            color: Theme.colors.onSurfaceVariant
                        }
                        onClicked: state.showPassword = !state.showPassword
                    }
                }

                PillButton {
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    text: state.isRegisterMode ? "Konto erstellen" : "Einloggen"
                    iconName: state.isRegisterMode ? "person_add" : "login"
                    busy: screen.busy
                    enabled: !screen.busy
                    onClicked: screen._submit()
                }

                Button {
                    objectName: "resetPasswordButton"
                    Layout.alignment: Qt.AlignRight
                    flat: true
                    font.capitalization: Font.MixedCase
                    text: "Passwort vergessen?"
                    enabled: !screen.busy
                    onClicked: screen._resetPassword()

                    FocusRing {
                        targetRadius: 4
                        visible: parent.visualFocus
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.colors.outlineVariant
                    }
                    Label {
                        text: "oder"
                        color: Theme.colors.onSurfaceVariant
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.colors.outlineVariant
                    }
                }

                // Side by side when they fit, else one above the other;
                // centred either way.
                GridLayout {
                    id: providers
                    readonly property real rowWidth: googleButton.implicitWidth + columnSpacing + appleButton.implicitWidth

                    Layout.alignment: Qt.AlignHCenter
                    columns: rowWidth <= parent.width ? 2 : 1
                    columnSpacing: 12
                    rowSpacing: 12

                    PillButton {
                        id: googleButton
                        objectName: "googleButton"
                        Layout.alignment: Qt.AlignHCenter
                        outlined: true
                        text: "Mit Google anmelden"
                        brandGlyph: "\uf1a0"
                        busy: AuthService.waitingProvider === "google.com"
                        enabled: !screen.busy
                        onClicked: AuthService.signInWithGoogle()
                    }
                    PillButton {
                        id: appleButton
                        objectName: "appleButton"
                        Layout.alignment: Qt.AlignHCenter
                        outlined: true
                        text: "Mit Apple anmelden"
                        brandGlyph: "\uf179"
                        busy: AuthService.waitingProvider === "apple.com"
                        enabled: !screen.busy
                        onClicked: AuthService.signInWithApple()
                    }
                }

                // While a provider's page waits in the browser.
                PillButton {
                    objectName: "cancelProviderButton"
                    Layout.alignment: Qt.AlignHCenter
                    visible: AuthService.waitingProvider.length > 0
                    outlined: true
                    text: "Abbrechen"
                    iconName: "close"
                    onClicked: AuthService.cancelProviderSignIn()
                }

                MessageBox {
                    objectName: "messageBox"
                    Layout.fillWidth: true
                    visible: state.message.length > 0
                    message: state.message
                    isError: state.messageIsError
                }
            }

            Label {
                objectName: "closingNote"
                Layout.fillWidth: true
                text: "Nach dem Login zeigt Ferrolyn Desktop nur den Sync-Ordner, den Speicherplatz und den aktuellen Sync-Status an."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
