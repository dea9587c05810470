#include "app/ui/kit/RenderLoopChoice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>

namespace parlora::ui {
namespace {

constexpr const char* renderLoopVariable = "QSG_RENDER_LOOP";
constexpr const char* backendVariable = "QT_QUICK_BACKEND";


} // namespace

bool RenderLoopChoice::isSoftwareRasterizer(const QString& glRenderer)
{
    // "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer" (the classic swrast),
    // and a layered driver over one of them ("zink (llvmpipe …)").
    static const std::array<QLatin1StringView, 4> names{QLatin1StringView("llvmpipe"), QLatin1StringView("softpipe"),
                                                        QLatin1StringView("swrast"),
                                                        QLatin1StringView("software rasterizer")};
    for (const QLatin1StringView name : names)
        if (glRenderer.contains(name, Qt::CaseInsensitive))
            return true;
    return false;
}

RenderLoopChoice::Choice RenderLoopChoice::choose(const QString& glRenderer, const Environment& environment)
{
    for (const char* own : {renderLoopVariable, backendVariable})
        if (const QByteArray value = environment(own); !value.isEmpty())
            return {Drawing::asQtChooses, QStringLiteral("%1=%2 as set").arg(QLatin1StringView(own), QString::fromLocal8Bit(value))};
    if (glRenderer.isEmpty())
        return {Drawing::asQtChooses, QStringLiteral("no GL renderer could be read")};
    if (!isSoftwareRasterizer(glRenderer))
        return {Drawing::asQtChooses, QStringLiteral("GL renderer %1").arg(glRenderer)};
    // Not Qt's basic loop, which draws with llvmpipe on the UI thread: measured (bench/app/ui,
    // BM_DrawingCostOnSoftwareGl), five windows' frames during a live transcript kept half the UI
    // thread's pings waiting over 100 ms (the longest 0.5 s); the software backend redraws only what
    // changed, without GL, and answered them as quickly as the threaded loop did.
    return {Drawing::softwareBackend,
            QStringLiteral("software GL renderer %1: the windows draw one after the other on Qt Quick's software backend").arg(glRenderer)};
}

QString RenderLoopChoice::probeGlRenderer()
{
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString text = renderer ? QString::fromLatin1(renderer) : QString();
    context.doneCurrent();
    return text;
}

RenderLoopChoice::Choice RenderLoopChoice::applyBeforeFirstWindow()
{
    const Environment environment = [](const char* name) { return qgetenv(name); };
    const bool ownSetting = !environment(renderLoopVariable).isEmpty() || !environment(backendVariable).isEmpty();
    const Choice choice = choose(ownSetting ? QString() : probeGlRenderer(), environment);
    // Set on Qt Quick, not in the environment: every program started from here (the file manager,
    // the mail client, a conference link's program, the language-model server) inherits the
    // environment, and would then draw without GL on a machine where GL serves it well.
    if (choice.drawing == Drawing::softwareBackend)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return choice;
}

} // namespace parlora::ui
