#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Parlora"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Window
        Window {
            visible: true
            width: 1200; height: 760
            title: "Parlora"
            color: "#1e1e1e"
        }
    )");
    if (engine.rootObjects().isEmpty()) return 1;
    return app.exec();
}
