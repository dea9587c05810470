#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>
#include <memory>

#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/ScreenServices.h"

Q_IMPORT_QML_PLUGIN(Parlora_UiPlugin)

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Parlora"));

    parlora::AppServices services;
    parlora::MeetingListViewModel viewModel(services);
    parlora::ui::ScreenServices screens(services);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                                 {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)}});
    engine.loadData(R"(
        import QtQuick
        import Parlora.Ui
        Window {
            id: window
            required property var viewModel
            required property var services
            visible: true
            width: 1200; height: 760
            minimumWidth: 980; minimumHeight: 660
            title: "Parlora"
            color: Theme.windowBackground
            RootView { anchors.fill: parent; viewModel: window.viewModel; services: window.services }
        }
    )");
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "Parlora: the main window could not be created\n");
        return 1;
    }
    return app.exec();
}
