#include "tools/screens/QmlScene.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QQmlIncubationController>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
#include <QThread>
#include <QWheelEvent>
#include <QtQml/QQmlExtensionPlugin>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/ui/kit/DesktopLook.h"

Q_IMPORT_QML_PLUGIN(Parlora_UiPlugin)

namespace parlora::screens {
namespace {

QStringList collected;
QtMessageHandler previousHandler = nullptr;
int liveScenes = 0;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        collected.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

QmlScene::QmlScene()
{
    collected.clear();
    if (liveScenes++ == 0)
        previousHandler = qInstallMessageHandler(collect);
    // Qt's own controls, menus and dialogs in the program's dark look, as the program sets them.
    QGuiApplication::setPalette(ui::DesktopLook::darkPalette());
    static const bool germanQtTexts = ui::DesktopLook::installGermanQtTexts(*QCoreApplication::instance());
    (void)germanQtTexts;
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // QML warnings arrive once, through the signal, rather than also through the message handler.
    engine_->setOutputWarningsToStandardError(false);
    QObject::connect(engine_.get(), &QQmlEngine::warnings, [](const QList<QQmlError>& errors) {
        for (const QQmlError& e : errors)
            collected.append(e.toString());
    });
}

QmlScene::~QmlScene()
{
    window_.reset();
    engine_.reset();
    if (--liveScenes == 0) {
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
    }
}

bool QmlScene::load(const QString& qml, const QVariantMap& properties)
{
    QQmlComponent component(engine_.get());
    component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/scene/Scene.qml")));
    if (component.isError()) {
        for (const QQmlError& e : component.errors())
            collected.append(e.toString());
        return false;
    }
    QObject* object = ui::DesktopLook::createInDarkPalette(component, properties);
    if (!object) {
        for (const QQmlError& e : component.errors())
            collected.append(e.toString());
        return false;
    }
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        collected.append(QStringLiteral("the scene's root is no window"));
        delete object;
        return false;
    }
    window_.reset(window);
    // The program's engine lets its window build asynchronous Loaders and a list's buffered rows
    // between frames; without the same controller a scene would build them at once and hide what
    // only shows while they are still being built.
    if (!engine_->incubationController())
        engine_->setIncubationController(window_->incubationController());
    window_->show();
    window_->requestActivate();
    settle();
    return true;
}

void QmlScene::settle(int milliseconds)
{
    // Rows and pages built between frames are part of what settles: a loaded machine builds them
    // over more frames than an idle one, and a place measured meanwhile is not the screen's.
    const auto building = [this] {
        const QQmlIncubationController* controller = engine_ ? engine_->incubationController() : nullptr;
        return controller && controller->incubatingObjectCount() > 0;
    };
    constexpr qint64 longestBuild = 30000;
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    } while (timer.elapsed() < milliseconds || (building() && timer.elapsed() < longestBuild));
}

void QmlScene::type(const QString& text)
{
    for (const QChar c : text) {
        const QString one(c);
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, one);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, one);
        QCoreApplication::sendEvent(window_.get(), &press);
        QCoreApplication::sendEvent(window_.get(), &release);
    }
    settle(10);
}

bool QmlScene::wheelDown(QQuickItem* page, const std::function<bool()>& until)
{
    static ulong clock = 0;
    // A page that is still being built (its rows, a header that grows once its files are read) may not
    // reach yet what `until` waits for: the wheel is turned again once it has grown, for as long as a
    // busy machine may take to build it.
    const QDeadlineTimer building(20000);
    for (int notch = 0; notch < 80;) {
        if (until && until())
            return true;
        const qreal before = page->property("contentY").toReal();
        const QPointF at = page->mapToScene(QPointF(6, page->height() / 2));
        QWheelEvent turn(at, window_->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        // Stamped later than the clicks before it, which QTest stamps on a clock of its own: with an
        // earlier stamp the page did not move.
        clock = std::max<ulong>(clock + 100, QDeadlineTimer::current().deadline());
        turn.setTimestamp(clock);
        QCoreApplication::sendEvent(window_.get(), &turn);
        if (!QTest::qWaitFor([&] { return !page->property("moving").toBool(); }, 5000))
            return false;
        settle(20);
        if (std::abs(page->property("contentY").toReal() - before) >= 0.5) {
            ++notch;
            continue;
        }
        if (!until || until())
            return true;
        if (building.hasExpired())
            return false;
        settle(100);
    }
    return false;
}

QImage QmlScene::grab()
{
    return window_ ? window_->grabWindow() : QImage();
}

namespace {

// Delegates of repeaters and views hang in the item tree but not always in the object tree.
QObject* findItem(QQuickItem* item, const QString& name)
{
    if (item->objectName() == name)
        return item;
    if (QObject* child = item->findChild<QObject*>(name))
        return child;
    for (QQuickItem* child : item->childItems())
        if (QObject* found = findItem(child, name))
            return found;
    return nullptr;
}

} // namespace

QObject* QmlScene::find(const QString& name) const
{
    if (!window_)
        return nullptr;
    if (window_->objectName() == name)
        return window_.get();
    if (QObject* child = window_->findChild<QObject*>(name))
        return child;
    return findItem(window_->contentItem(), name);
}

QQuickItem* QmlScene::itemIn(QQuickWindow* window, const QString& name)
{
    if (!window)
        return nullptr;
    std::vector<QQuickItem*> open = {window->contentItem()};
    while (!open.empty()) {
        QQuickItem* item = open.back();
        open.pop_back();
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            open.push_back(child);
    }
    return nullptr;
}

const QStringList& QmlScene::warnings() const
{
    return collected;
}

void QmlScene::clearWarnings()
{
    collected.clear();
}

} // namespace parlora::screens
