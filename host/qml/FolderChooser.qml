import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// Our own folder chooser, for desktops without a portal. The path field
// holds the folder that "Ordner verwenden" chooses: a click on a row puts
// that folder there, typing or pasting replaces it, a double click or Enter
// opens a folder.
Window {
    id: chooser

    required property QtObject files
    property string message
    property string acceptLabel: "Ordner verwenden"
    property bool canCreateFolders: true
    property string startFolder
    property string currentFolder: files.isFolder(startFolder) ? files.resolve(startFolder, "/") : files.homePath()
    // What "Ordner verwenden" answers, as the field reads.
    readonly property string chosenPath: files.resolve(pathField.text, currentFolder)
    property var entries: files.subfolders(currentFolder)

    // Material writes button labels in capitals; ours keep their own case.
    component ChooserButton: Button {
        font.capitalization: Font.MixedCase
    }

    signal accepted()
    signal rejected()

    function open(folder) {
        currentFolder = folder
        entries = files.subfolders(folder)
        folderList.currentIndex = -1
        pathField.text = folder
    }
    function accept() {
        if (chosenPath.length === 0) return
        accepted()
    }
    function reject() { rejected() }

    title: message
    width: 640
    height: 520
    minimumWidth: 420
    minimumHeight: 360
    color: Material.background
    Component.onCompleted: {
        pathField.text = currentFolder
        pathField.forceActiveFocus()
    }
    onClosing: rejected()

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: chooser.reject()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: chooser.message
            wrapMode: Text.Wrap
            font.weight: Font.DemiBold
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ChooserButton {
                objectName: "upButton"
                text: "Übergeordneter Ordner"
                flat: true
                enabled: chooser.currentFolder !== "/"
                onClicked: chooser.open(chooser.files.parentOf(chooser.currentFolder))
            }
            TextField {
                id: pathField
                objectName: "pathField"
                Layout.fillWidth: true
                placeholderText: "Pfad eingeben oder einfügen"
                selectByMouse: true
                onTextEdited: folderList.currentIndex = -1
                onAccepted: {
                    if (chooser.files.isFolder(chooser.chosenPath)) chooser.open(chooser.chosenPath)
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Material.dividerColor

            ListView {
                id: folderList
                objectName: "folderList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                currentIndex: -1
                model: chooser.entries
                ScrollBar.vertical: ScrollBar {}

                delegate: ItemDelegate {
                    id: row
                    required property string modelData
                    required property int index
                    readonly property bool selected: ListView.isCurrentItem

                    objectName: "folderRow"
                    width: ListView.view.width
                    text: modelData
                    highlighted: selected
                    // The selected row in a deep blue with white text, readable
                    // in light and dark surroundings alike.
                    background: Rectangle {
                        color: row.selected ? Material.color(Material.Blue, Material.Shade800)
                                            : row.hovered ? Material.listHighlightColor : "transparent"
                    }
                    contentItem: Label {
                        text: row.modelData
                        color: row.selected ? "white" : Material.foreground
                        elide: Text.ElideMiddle
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: {
                        folderList.currentIndex = index
                        pathField.text = chooser.files.resolve(modelData, chooser.currentFolder)
                    }
                    onDoubleClicked: chooser.open(chooser.files.resolve(modelData, chooser.currentFolder))
                }

                Label {
                    anchors.centerIn: parent
                    visible: folderList.count === 0
                    text: "Keine Unterordner"
                    color: Material.hintTextColor
                }
            }
        }
        RowLayout {
            objectName: "newFolderRow"
            Layout.fillWidth: true
            visible: newFolderButton.checked
            spacing: 8

            TextField {
                id: newFolderName
                objectName: "newFolderName"
                Layout.fillWidth: true
                placeholderText: "Name des neuen Ordners"
                onAccepted: createButton.clicked()
            }
            ChooserButton {
                id: createButton
                objectName: "createFolderButton"
                text: "Anlegen"
                enabled: newFolderName.text.trim().length > 0
                onClicked: {
                    const made = chooser.files.makeFolder(chooser.currentFolder, newFolderName.text)
                    if (made.length === 0) return
                    newFolderButton.checked = false
                    newFolderName.text = ""
                    chooser.entries = chooser.files.subfolders(chooser.currentFolder)
                    const name = chooser.files.resolve(made, "/").split("/").pop()
                    folderList.currentIndex = chooser.entries.indexOf(name)
                    pathField.text = made
                }
            }
        }
        Label {
            objectName: "chooserError"
            Layout.fillWidth: true
            visible: newFolderButton.checked && chooser.files.error.length > 0
            text: chooser.files.error
            color: Material.color(Material.Red)
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ChooserButton {
                id: newFolderButton
                objectName: "newFolderButton"
                text: "Neuer Ordner"
                visible: chooser.canCreateFolders
                checkable: true
                onCheckedChanged: if (checked) newFolderName.forceActiveFocus()
            }
            Item { Layout.fillWidth: true }
            ChooserButton {
                objectName: "cancelButton"
                text: "Abbrechen"
                flat: true
                onClicked: chooser.reject()
            }
            ChooserButton {
                objectName: "acceptButton"
                text: chooser.acceptLabel
                highlighted: true
                enabled: chooser.chosenPath.length > 0
                onClicked: chooser.accept()
            }
        }
    }
}
