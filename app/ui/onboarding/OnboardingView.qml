import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Parlora.Ui

// The first-run introduction, shown by the main window while "hasOnboarded" is false: welcome,
// permissions, language models, own voice, ready. It only moves forward; "Parlora öffnen" stores
// "hasOnboarded" = true, sets `hasOnboarded` and emits finished(). The window swaps in the root view
// on any of these (the setting's own change signal is SettingsStore.hasOnboarded), so the
// onboarding needs nothing from its host but `services`. Each step is made when it comes up and
// dropped when it is left. Each step takes the keys once it is in place: its main button has them,
// Tab goes through its buttons, Space and Return press them.
Rectangle {
    id: onboarding
    property var services
    // The enrollment's countdown step (tests shorten it).
    property int enrollmentTickMs: 1000
    property bool hasOnboarded: false
    readonly property alias flow: flow
    signal finished()

    implicitWidth: 720
    implicitHeight: 560
    color: Theme.windowBackground
    Component.onCompleted: Theme.dark = true

    OnboardingFlow { id: flow; objectName: "onboardingFlow"; services: onboarding.services; onFinished: { onboarding.hasOnboarded = true; onboarding.finished() } }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: onboarding.width; y2: onboarding.height
                GradientStop { position: 0; color: Theme.alpha(Theme.accent, 0.18) }
                GradientStop { position: 0.5; color: Theme.windowBackground }
                GradientStop { position: 1; color: Theme.alpha(Theme.recording, 0.08) }
            }
            startX: 0; startY: 0
            PathLine { x: onboarding.width; y: 0 }
            PathLine { x: onboarding.width; y: onboarding.height }
            PathLine { x: 0; y: onboarding.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Row {
        id: progress
        anchors.top: parent.top
        anchors.topMargin: Theme.spacingLarge
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.spacingXLarge
        anchors.rightMargin: Theme.spacingXLarge
        spacing: 6
        Repeater {
            model: flow.stepCount
            Rectangle {
                required property int index
                objectName: "progressCapsule-" + index
                readonly property bool lit: index <= flow.step
                width: (progress.width - 4 * progress.spacing) / 5
                height: 3
                radius: 1.5
                color: lit ? Theme.accent : Qt.rgba(1, 1, 1, 0.12)
                Behavior on color { ColorAnimation { duration: 500; easing.type: Easing.OutCubic } }
            }
        }
    }

    StackView {
        id: steps
        objectName: "onboardingSteps"
        anchors.top: progress.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(640, parent.width)
        clip: true
        initialItem: welcome
        // The new step slides in from the trailing edge while the old one leaves to the leading edge.
        replaceEnter: Transition {
            ParallelAnimation {
                NumberAnimation { property: "x"; from: steps.width; to: 0; duration: 400; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 400; easing.type: Easing.OutCubic }
            }
        }
        replaceExit: Transition {
            ParallelAnimation {
                NumberAnimation { property: "x"; from: 0; to: -steps.width; duration: 400; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 400; easing.type: Easing.OutCubic }
            }
        }
    }
    Connections {
        target: flow
        function onStepChanged() {
            const pages = [welcome, permissions, models, voice, ready]
            // Neither the step that leaves nor the one that comes takes keys while they slide: a
            // Return pressed twice on a button would otherwise pass over the next step unseen.
            slidingKeys.forceActiveFocus()
            steps.replace(pages[flow.step])
        }
    }

    // Holds the keys between two steps, until the new one is in place and takes them.
    Item { id: slidingKeys; objectName: "onboardingSlidingKeys" }

    Component {
        id: welcome
        WelcomeStep {
            objectName: "onboardingStep-0"
            onAdvance: flow.advance()
            StackView.onActivated: forceActiveFocus()
        }
    }
    Component {
        id: permissions
        PermissionsStep {
            objectName: "onboardingStep-1"
            services: onboarding.services
            onAdvance: flow.advance()
            StackView.onActivated: forceActiveFocus()
        }
    }
    Component {
        id: models
        ModelsStep {
            objectName: "onboardingStep-2"
            services: onboarding.services
            onAdvance: flow.advance()
            StackView.onActivated: forceActiveFocus()
        }
    }
    Component {
        id: voice
        VoiceEnrollmentView {
            objectName: "onboardingStep-3"
            services: onboarding.services
            skippable: true
            enrollment.tickIntervalMs: onboarding.enrollmentTickMs
            // The keys reach its buttons as soon as it is in place.
            StackView.onActivated: forceActiveFocus()
            onFinished: flow.advance()
            onSkipped: flow.advance()
        }
    }
    Component {
        id: ready
        ReadyStep {
            objectName: "onboardingStep-4"
            onFinish: flow.finish()
            StackView.onActivated: forceActiveFocus()
        }
    }
}
