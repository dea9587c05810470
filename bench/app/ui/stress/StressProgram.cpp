#include "bench/app/ui/stress/StressProgram.h"

#include <QQmlComponent>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>

#include "app/ui/kit/DesktopLook.h"

Q_IMPORT_QML_PLUGIN(Parlora_UiPlugin)

namespace parlora::stress {

AppServices::Options StressProgram::options()
{
    AppServices::Options options;
    // As the program's entry takes it: the run's own language-model address, so that a server on the
    // usual port of this machine is neither used nor waited for.
    if (const QString address = qEnvironmentVariable("PARLORA_OLLAMA_ADDRESS"); !address.isEmpty()) {
        options.ollama.useServerAddress(address.toStdString());
        options.ollama.foreignServerProbes = 0;
    }
    if (const QString url = qEnvironmentVariable("PARLORA_OLLAMA_DOWNLOAD_URL"); !url.isEmpty())
        options.installerDownloadURL = url.toStdString();
    return options;
}

StressProgram::StressProgram()
    : services_(options()), rootViewModel_(services_), panelViewModel_(services_), screens_(services_),
      app_(services_, rootViewModel_), panels_(engine_)
{
    app_.addHotKeys({"hot keys",
                     [this] {
                         hotKeys_.installEventHandler();
                         using Keys = GlobalHotkeyService;
                         hotKeys_.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [this] { app_.toggleRecording(); });
                         hotKeys_.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [this] { app_.addHighlight(); });
                     },
                     {}});
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    services_.setPanels(&panels_);
    QQmlComponent mainComponent(&engine_);
    mainComponent.setData("import QtQuick\nimport Parlora.Ui\nMainWindow {}\n", QUrl());
    mainWindow_.reset(qobject_cast<QQuickWindow*>(ui::DesktopLook::createInDarkPalette(
        mainComponent, {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&rootViewModel_)},
                        {QStringLiteral("panelViewModel"), QVariant::fromValue<QObject*>(&panelViewModel_)},
                        {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens_)},
                        {QStringLiteral("app"), QVariant::fromValue<QObject*>(&app_)},
                        {QStringLiteral("onboardingView"), QUrl()}})));
    if (!mainWindow_) {
        std::fprintf(stderr, "the main window could not be created: %s\n", qPrintable(mainComponent.errorString()));
        return;
    }
    panels_.setMainWindow(mainWindow_.get());
    QObject::connect(&app_, &ParloraApp::mainWindowRequested, mainWindow_.get(), [window = mainWindow_.get()] {
        window->show();
        window->raise();
        window->requestActivate();
    });
    panelEngine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    tray_ = std::make_unique<ui::TrayPanel>(
        panelEngine_, QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&panelViewModel_)},
                                  {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens_)}});
    QObject::connect(tray_.get(), &ui::TrayPanel::openRequested, &app_, &ParloraApp::openMainWindow);
    QObject::connect(tray_.get(), &ui::TrayPanel::meetingChosen, &app_, &ParloraApp::openMeeting);
    app_.setTrayShown(true);
}

StressProgram::~StressProgram()
{
    app_.shutDown();
    tray_.reset();
    mainWindow_.reset();
}

} // namespace parlora::stress
