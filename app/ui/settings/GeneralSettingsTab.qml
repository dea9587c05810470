import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The general section: what a recording captures, start at login and in the background, calendar.
Flickable {
    id: tab
    property var services

    contentHeight: form.implicitHeight + 2 * Theme.spacingLarge
    clip: true

    SettingsStore { id: settings; services: tab.services }
    GeneralSettingsModel { id: general; services: tab.services }
    Component.onCompleted: general.refresh()

    Column {
        id: form
        x: Theme.spacingLarge
        y: Theme.spacingMedium
        width: tab.width - 2 * Theme.spacingLarge
        spacing: Theme.spacingMedium

        SettingsFormSection {
            width: form.width
            title: "Aufnahme"
            SettingsToggle {
                objectName: "recordSystemAudio"
                text: "System-Audio mit aufnehmen (Teams/Zoom-Gegenseite)"
                help: "Benötigt den Monitor der Audioausgabe im Sound-Server (PulseAudio/PipeWire)."
                checked: settings.recordSystemAudio
                onToggled: (on) => settings.recordSystemAudio = on
            }
        }
        SettingsFormSection {
            width: form.width
            title: "Start"
            SettingsToggle {
                objectName: "loginItem"
                text: "Parlora beim Anmelden automatisch starten"
                enabled: general.loginItemAvailable
                checked: general.loginItemEnabled
                onToggled: (on) => general.setLoginItemEnabled(on)
            }
            Text {
                objectName: "loginItemError"
                visible: general.loginItemError !== ""
                width: parent.width
                text: general.loginItemError
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: Theme.recording
            }
            SettingsToggle {
                objectName: "showMenuBarItem"
                text: "Symbol in der Systemleiste anzeigen"
                help: "Zeigt ein Audio-Wave-Icon im Infobereich der Systemleiste mit Quick-Record-Button."
                checked: settings.showMenuBarItem
                onToggled: (on) => settings.showMenuBarItem = on
            }
            SettingsToggle {
                objectName: "detectMeetingApps"
                text: "Erkennen, wenn ein Meeting läuft (Zoom/Teams/Meet)"
                help: "Prüft im Hintergrund auf laufende Meeting-Apps und fragt, ob aufgezeichnet werden soll."
                checked: settings.detectMeetingApps
                onToggled: (on) => settings.detectMeetingApps = on
            }
        }
        SettingsFormSection {
            width: form.width
            title: "Kalender"
            SettingsToggle {
                objectName: "autoStartFromCalendar"
                text: "Aufnahme automatisch zur Termin-Zeit starten"
                help: "Parlora liest Termine aus dem Evolution-Kalender und aus .ics-Dateien. Bei Termin mit Konferenz-Link wird die Aufnahme automatisch gestartet."
                checked: settings.autoStartFromCalendar
                onToggled: (on) => settings.autoStartFromCalendar = on
            }
            Button {
                objectName: "calendarAccess"
                text: "Calendar-Berechtigung anfordern"
                font.pixelSize: 12
                onClicked: general.requestCalendarAccess()
            }
            Text {
                objectName: "calendarStatus"
                visible: text !== ""
                width: parent.width
                text: general.calendarStatus
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: Theme.secondaryText
            }
        }
    }
}
