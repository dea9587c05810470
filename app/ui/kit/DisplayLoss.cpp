/*
 * Hooks into Qt's message stream and takes a warning or worse as the cue to ask xcb whether the
 * connection still stands. The constructor installs the handler and the destructor restores the
 * previous one; in between, DisplayLossWatch's static members lead the plain function to the
 * object. What the message says is passed on but not examined.
 */
#include "app/ui/kit/DisplayLoss.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>

#include <utility>

#include <xcb/xcb.h>

namespace parlora::ui {

// Qt's message handler takes a plain function: the one object watching and the handler it replaced.
struct DisplayLossWatch {
    static inline DisplayLoss* watching = nullptr;
    static inline QtMessageHandler before = nullptr;

    static void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // Goes first because onLost_ may not return, and the message would then miss the previous
        // handler.
        if (before)
            before(type, context, message);
        DisplayLoss* loss = watching;
        if (!loss || loss->entered_ || type == QtDebugMsg || type == QtInfoMsg)
            return;
        const QCoreApplication* application = QCoreApplication::instance();
        // The thread is compared before connectionBroken(), so a warning from a worker thread does
        // not reach the xcb query.
        if (!application || QThread::currentThread() != application->thread() || !DisplayLoss::connectionBroken())
            return;
        // The road may log and warn itself: it runs once.
        loss->entered_ = true;
        loss->onLost_(message.toStdString());
    }
};

DisplayLoss::DisplayLoss(OnLost onLost) : onLost_(std::move(onLost))
{
    DisplayLossWatch::watching = this;
    DisplayLossWatch::before = qInstallMessageHandler(&DisplayLossWatch::onMessage);
}

DisplayLoss::~DisplayLoss()
{
    qInstallMessageHandler(DisplayLossWatch::before);
    DisplayLossWatch::watching = nullptr;
    DisplayLossWatch::before = nullptr;
}

bool DisplayLoss::connectionBroken()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection && xcb_connection_has_error(connection) != 0;
}

} // namespace parlora::ui
