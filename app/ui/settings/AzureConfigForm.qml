import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The connection data of an Azure OpenAI deployment, each field written to its setting at once,
// and a connection test through the program's Azure client. The key field hides what is typed.
Column {
    id: form
    property var services
    spacing: Theme.spacingSmall

    SettingsStore { id: settings; services: form.services }
    AzureConfigModel { id: model; services: form.services }

    SettingsTextField {
        width: form.width
        label: "Endpoint"
        fieldName: "azureEndpoint"
        placeholder: "https://mein-resource.openai.azure.com"
        monospaced: true
        text: settings.azureEndpoint
        onEdited: (value) => settings.azureEndpoint = value
    }
    Text {
        objectName: "azureEndpointError"
        visible: !model.endpointValid
        text: "Der Endpoint muss eine http- oder https-Adresse sein."
        font.pixelSize: 11
        color: Theme.recording
    }
    SettingsTextField {
        width: form.width
        label: "Deployment-Name"
        fieldName: "azureDeployment"
        placeholder: "gpt-4o"
        text: settings.azureDeployment
        onEdited: (value) => settings.azureDeployment = value
    }
    SettingsTextField {
        width: form.width
        label: "API-Version"
        fieldName: "azureAPIVersion"
        placeholder: "2024-08-01-preview"
        monospaced: true
        text: settings.azureAPIVersion
        onEdited: (value) => settings.azureAPIVersion = value
    }
    SettingsTextField {
        width: form.width
        label: "API-Schlüssel"
        fieldName: "azureAPIKey"
        placeholder: "•••"
        secret: true
        text: settings.azureAPIKey
        onEdited: (value) => settings.azureAPIKey = value
    }
    Row {
        spacing: Theme.spacingSmall
        Button {
            id: testButton
            objectName: "azureTest"
            anchors.verticalCenter: parent.verticalCenter
            text: "Verbindung testen"
            font.pixelSize: 12
            enabled: model.canTest
            // Looks off while it is off; the line below says why.
            opacity: enabled ? 1 : 0.45
            palette.button: Theme.quaternaryFill
            palette.buttonText: Theme.primaryText
            onClicked: model.testConnection()
        }
        ArcSpinner {
            objectName: "azureTesting"
            arcName: "azureTestingArc"
            anchors.verticalCenter: parent.verticalCenter
            visible: model.testing
            running: visible
            size: 18
            lineWidth: 2
        }
        Text {
            objectName: "azureTestResult"
            anchors.verticalCenter: parent.verticalCenter
            visible: model.testResult !== ""
            width: Math.min(implicitWidth, form.width - testButton.width - 2 * Theme.spacingSmall - 18)
            text: model.testResult
            wrapMode: Text.Wrap
            font.pixelSize: 11
            font.weight: Font.Medium
            color: Theme.primaryText
        }
    }
    Text {
        objectName: "azureTestBlocked"
        visible: text !== ""
        width: form.width
        text: model.testBlockedReason
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: Theme.secondaryText
    }
    Text {
        objectName: "azureKeyNote"
        width: form.width
        text: "Hinweis: Der API-Schlüssel steht unverschlüsselt in der Einstellungsdatei (~/.config/Parlora/defaults.json), lesbar nur für dich (0600). Für Produktiv-Setups bitte später einen Passwortspeicher nutzen."
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: Theme.secondaryText
        opacity: 0.7
    }
}
