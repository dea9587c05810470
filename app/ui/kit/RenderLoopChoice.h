#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace parlora::ui {

// How Qt Quick draws the program's windows. Qt's threaded render loop gives every window (the main
// window, the tray's panel, the floating panels) a render thread and a GL context of its own. Mesa's
// software rasterizers (llvmpipe, softpipe, swrast: what a virtual machine or a computer without a GPU
// driver gets) race when contexts are used from several threads at once, and the program dies in
// swrast_dri.so now and then while two windows draw. There the windows draw one after the other on
// the UI thread, on Qt Quick's software backend (no GL at all); hardware drivers keep Qt's own choice. A person's QSG_RENDER_LOOP or
// QT_QUICK_BACKEND always decides.
// Thread rule: the UI thread, before the first Qt Quick window is made (Qt reads the settings once).
class RenderLoopChoice {
public:
    enum class Drawing { asQtChooses, softwareBackend };
    struct Choice {
        Drawing drawing = Drawing::asQtChooses;
        QString reason; // one line for the log
    };
    // Reads an environment variable; empty when it is unset or empty.
    using Environment = std::function<QByteArray(const char* name)>;

    // Whether `glRenderer` (the GL_RENDERER string) names one of Mesa's software rasterizers.
    static bool isSoftwareRasterizer(const QString& glRenderer);
    // The drawing for the GL renderer (empty where no context could be made) under `environment`.
    static Choice choose(const QString& glRenderer, const Environment& environment);
    // The GL renderer of a context made as the windows' are; empty where none can be made.
    // Needs the QGuiApplication.
    static QString probeGlRenderer();
    // Probes (unless the person's own setting decides), chooses, and gives the choice to Qt Quick
    // for this process alone (the programs it starts see the person's environment); returns it.
    static Choice applyBeforeFirstWindow();
};

} // namespace parlora::ui
