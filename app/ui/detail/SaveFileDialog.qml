import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Parlora.Ui

// Where an export is saved: the shown folder's path with "up" and "home", its folders and the files
// of the export's type, the name field with the proposed name, and the type. A double click opens a
// folder and leaves the name alone; a single click on a file takes its name. "Speichern" is ready as
// soon as the field holds a name; Enter in the field does the same. A typed absolute or "~" path is
// saved where it points. Saving over an existing file first asks; that question's default, which
// Enter takes, is "Abbrechen". What the press needs to know of the disk is asked off the window's
// thread: meanwhile the spinner turns beside the buttons, "Speichern" waits, and a folder that keeps
// silent is named as the list names one; closing the dialog still works.
// By keys alone: Tab goes round "up", "home", the path field (a folder typed there and Return opens
// it), the list (the arrows move in it and take a file's name, Return opens a folder), the name field
// and the buttons; the focus is drawn around each.
Popup {
    id: dialog
    objectName: "saveDialog"
    property string title: "Exportieren"
    // The screens' services, whose settings keep the folder of the last export.
    property alias services: files.services
    // The detail screen whose meeting is exported: the one it shows when the dialog opens, which
    // stays the dialog's meeting when another is chosen meanwhile.
    property alias detail: files.detail
    readonly property alias model: files

    // Opens the dialog for one export of the shown meeting, with its proposed name.
    function openFor(format) {
        files.openFor(format)
        list.currentIndex = -1
        open()
    }
    // The dialog closes once the check behind the press hands the file on (files.onAccepted).
    function save() {
        files.accept()
    }
    function replaceExisting() {
        files.replace()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(600, parent ? parent.width - 2 * Theme.spacingLarge : 600)
    height: Math.min(480, parent ? parent.height - 2 * Theme.spacingLarge : 480)
    padding: Theme.spacingMedium
    background: Rectangle {
        radius: Theme.radiusMedium
        color: Theme.windowBackground
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.12)
    }
    onOpened: {
        nameField.forceActiveFocus()
        // The name without its type is what a person usually changes.
        const dot = nameField.text.lastIndexOf(".")
        nameField.select(0, dot > 0 ? dot : nameField.text.length)
    }
    // A check still asking the disk is void once the dialog is gone.
    onClosed: files.cancel()

    SaveFileDialogModel {
        id: files
        objectName: "saveDialogModel"
        // Its meeting was deleted: nothing is left to save.
        onMeetingGone: dialog.close()
        onAccepted: dialog.close()
        onFileNameChanged: if (nameField.text !== fileName) nameField.text = fileName
        onFolderChanged: {
            list.currentIndex = -1
            pathField.showFolder()
        }
        onReplaceQuestionChanged: {
            if (replaceQuestion !== "")
                replaceQuestionPopup.open()
            else
                replaceQuestionPopup.close()
        }
    }

    component PathButton: Rectangle {
        id: tool
        property string symbol
        property string tip
        signal clicked()
        width: 28; height: 28; radius: 6
        color: area.containsMouse ? Theme.quaternaryFill : "transparent"
        activeFocusOnTab: true
        Keys.forwardTo: toolKeys
        ButtonKeys { id: toolKeys; onPressed: tool.clicked() }
        FocusRing { objectName: tool.objectName + "Focus"; targetRadius: tool.radius }
        Symbol { anchors.centerIn: parent; name: tool.symbol; size: 14; color: Theme.primaryText }
        MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: tool.clicked() }
        ToolTip.visible: area.containsMouse && tool.tip !== ""
        ToolTip.text: tool.tip
        ToolTip.delay: 600
    }

    component DialogButton: Button {
        id: control
        property bool primary: false
        property bool destructive: false
        font.pixelSize: 12
        // Enter presses the button that has the focus, as Space does.
        Keys.onReturnPressed: control.clicked()
        Keys.onEnterPressed: control.clicked()
        contentItem: Text {
            text: control.text
            font: control.font
            color: control.primary ? "white" : control.destructive ? Theme.systemRed : Theme.primaryText
            opacity: control.enabled ? 1 : 0.45
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 96; implicitHeight: 28
            radius: 6
            color: control.primary ? (control.enabled ? Theme.accent : Theme.alpha(Theme.accent, 0.35))
                                   : (control.down ? Theme.regularMaterial : Theme.quaternaryFill)
        }
        // Around the button, on the dialog's dark ground: drawn on the accent's fill it could hardly
        // be told from it.
        FocusRing { objectName: control.objectName + "Focus"; targetRadius: 6 }
    }

    // Asked before "Speichern" replaces an existing file. Closing it in any way but "Ersetzen"
    // leaves the file alone and returns to the name field.
    Popup {
        id: replaceQuestionPopup
        objectName: "saveDialogReplaceQuestion"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        width: Math.min(420, dialog.width - 2 * Theme.spacingLarge)
        padding: Theme.spacingLarge
        background: Rectangle {
            radius: Theme.radiusMedium
            color: Theme.windowBackground
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.18)
        }
        onOpened: keepButton.forceActiveFocus(Qt.TabFocusReason)
        onClosed: {
            files.keep()
            if (dialog.opened)
                nameField.forceActiveFocus()
        }

        Column {
            width: parent.width
            spacing: Theme.spacingMedium
            Symbol {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "exclamationmark.triangle.fill"
                size: 28
                color: Theme.systemOrange
            }
            Text {
                objectName: "saveDialogReplaceText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: files.replaceQuestion
                font.pixelSize: 13; font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Text {
                objectName: "saveDialogReplaceDetail"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: files.replaceDetail
                font.pixelSize: 12
                lineHeight: 1.15
                color: Theme.secondaryText
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Theme.spacingSmall
                DialogButton {
                    objectName: "saveDialogReplace"
                    text: "Ersetzen"
                    destructive: true
                    onClicked: dialog.replaceExisting()
                }
                DialogButton {
                    id: keepButton
                    objectName: "saveDialogKeep"
                    text: "Abbrechen"
                    primary: true
                    onClicked: replaceQuestionPopup.close()
                }
            }
        }
    }

    Column {
        id: content
        anchors.fill: parent
        spacing: Theme.spacingSmall

        Text {
            text: dialog.title
            font.pixelSize: 14; font.weight: Font.DemiBold
            color: Theme.primaryText
        }

        Row {
            id: pathRow
            width: parent.width
            spacing: 4
            PathButton { objectName: "saveDialogUp"; symbol: "arrow.up"; tip: "Übergeordneter Ordner"; onClicked: files.up() }
            PathButton { objectName: "saveDialogHome"; symbol: "house.fill"; tip: "Persönlicher Ordner"; onClicked: files.goHome() }
            Rectangle {
                width: pathRow.width - 2 * 28 - 2 * pathRow.spacing
                height: 28
                radius: 6
                color: Theme.ultraThinMaterial
                border.width: 1
                border.color: pathField.activeFocus ? Theme.accent : Qt.rgba(1, 1, 1, 0.12)
                // The shown folder; a folder typed here opens with Return. Left without Return, it
                // shows the shown folder again.
                TextField {
                    id: pathField
                    objectName: "saveDialogPath"
                    anchors.fill: parent
                    leftPadding: 8; rightPadding: 8; topPadding: 0; bottomPadding: 0
                    verticalAlignment: TextInput.AlignVCenter
                    background: null
                    font.pixelSize: 12
                    color: Theme.primaryText
                    selectionColor: Theme.accent
                    selectedTextColor: "white"
                    selectByMouse: true
                    // Its end is what tells one folder from the next: a long path shows that.
                    function showFolder() {
                        text = files.folder
                        cursorPosition = text.length
                    }
                    Component.onCompleted: showFolder()
                    onActiveFocusChanged: if (!activeFocus) showFolder()
                    onAccepted: {
                        const typed = text
                        files.folder = typed
                        showFolder()
                    }
                    FocusRing { objectName: "saveDialogPathFocus"; targetRadius: 6 }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: content.height - y - form.height - buttons.height - 2 * content.spacing
            radius: 6
            color: Theme.ultraThinMaterial
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.08)
            ListView {
                id: list
                objectName: "saveDialogList"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                model: files
                currentIndex: -1
                boundsBehavior: Flickable.StopAtBounds
                // The arrows move the highlight and take a file's name as a click does; Return or
                // Space opens a folder, and on a file goes on to the name field.
                activeFocusOnTab: true
                keyNavigationEnabled: true
                onCurrentIndexChanged: if (activeFocus && currentIndex >= 0) files.choose(currentIndex)
                Keys.onReturnPressed: openCurrent()
                Keys.onEnterPressed: openCurrent()
                Keys.onSpacePressed: openCurrent()
                function openCurrent() {
                    if (currentIndex < 0)
                        return
                    if (files.isFolderAt(currentIndex)) {
                        files.activate(currentIndex)
                    } else {
                        files.choose(currentIndex)
                        nameField.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Rectangle {
                    id: entry
                    required property int index
                    required property string name
                    required property bool isFolder
                    // "antwortet nicht" for a share or link whose look keeps silent.
                    required property string note
                    objectName: "saveDialogEntry-" + name
                    width: ListView.view.width
                    height: 26
                    radius: 4
                    color: ListView.isCurrentItem ? Theme.alpha(Theme.accent, 0.35)
                         : hover.containsMouse ? Theme.quaternaryFill : "transparent"
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        spacing: 8
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: entry.isFolder ? "folder.fill" : "doc.text"
                            size: 13
                            color: entry.note !== "" ? Theme.systemOrange : entry.isFolder ? Theme.accent : Theme.secondaryText
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.name
                            font.pixelSize: 12
                            color: Theme.primaryText
                        }
                        Text {
                            objectName: "saveDialogEntryNote-" + entry.name
                            anchors.verticalCenter: parent.verticalCenter
                            visible: entry.note !== ""
                            text: entry.note
                            font.pixelSize: 11
                            color: Theme.systemOrange
                        }
                    }
                    MouseArea {
                        id: hover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: {
                            list.currentIndex = entry.index
                            files.choose(entry.index)
                        }
                        onDoubleClicked: files.activate(entry.index)
                    }
                }
                Text {
                    objectName: "saveDialogListNote"
                    anchors.centerIn: parent
                    width: parent.width - 2 * Theme.spacingMedium
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    visible: list.count === 0
                    // The folder is listed off the window's thread: while it loads, or when it does not
                    // answer or cannot be listed, the list says so instead of seeming empty.
                    text: files.listingError !== "" ? files.listingError
                        : files.loading ? "Ordner wird geladen …"
                        : "Keine passenden Dateien in diesem Ordner"
                    font.pixelSize: 12
                    color: files.listingError !== "" ? Theme.systemOrange : Theme.secondaryText
                }
            }
            FocusRing { objectName: "saveDialogListFocus"; target: list; anchors.margins: -4 - gap; targetRadius: 6 }
        }

        Grid {
            id: form
            width: parent.width
            columns: 2
            columnSpacing: Theme.spacingSmall
            rowSpacing: 6
            verticalItemAlignment: Grid.AlignVCenter
            Text { id: nameLabel; text: "Dateiname:"; font.pixelSize: 12; color: Theme.secondaryText }
            TextField {
                id: nameField
                objectName: "saveDialogName"
                width: form.width - Math.max(nameLabel.implicitWidth, typeLabel.implicitWidth) - form.columnSpacing
                font.pixelSize: 12
                color: Theme.primaryText
                selectionColor: Theme.accent
                selectedTextColor: "white"
                placeholderText: "Name der Datei"
                placeholderTextColor: Theme.secondaryText
                selectByMouse: true
                background: Rectangle {
                    radius: 5
                    color: Theme.ultraThinMaterial
                    border.width: 1
                    border.color: nameField.activeFocus ? Theme.accent : Qt.rgba(1, 1, 1, 0.15)
                }
                onTextEdited: files.fileName = text
                onAccepted: dialog.save()
            }
            Text { id: typeLabel; text: "Dateityp:"; font.pixelSize: 12; color: Theme.secondaryText }
            Text { objectName: "saveDialogType"; text: files.fileType; font.pixelSize: 12; color: Theme.primaryText }
            Item { width: 1; height: 1; visible: files.error !== "" }
            Text {
                objectName: "saveDialogError"
                visible: files.error !== ""
                width: nameField.width
                text: files.error
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: Theme.systemRed
            }
            Item { width: 1; height: 1; visible: files.checkingNote !== "" && files.error === "" }
            Text {
                objectName: "saveDialogCheckingNote"
                visible: files.checkingNote !== "" && files.error === ""
                width: nameField.width
                text: files.checkingNote
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: Theme.systemOrange
            }
        }

        Row {
            id: buttons
            anchors.right: parent.right
            spacing: Theme.spacingSmall
            // The sign that "Speichern" was taken and waits for the disk's answer.
            ArcSpinner {
                objectName: "saveDialogChecking"
                size: 16
                lineWidth: 2
                anchors.verticalCenter: parent.verticalCenter
                visible: files.checking
                running: files.checking
            }
            DialogButton { objectName: "saveDialogCancel"; text: "Abbrechen"; onClicked: dialog.close() }
            DialogButton {
                objectName: "saveDialogSave"
                text: "Speichern"
                primary: true
                enabled: files.canSave && !files.checking
                onClicked: dialog.save()
            }
        }
    }
}
