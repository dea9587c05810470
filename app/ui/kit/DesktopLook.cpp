/*
 * Supplies what Qt and the desktop show around the application's own screens: the icon drawn from
 * an SVG resource, a dark palette, and Qt's own texts in German. createInDarkPalette splits a
 * component's creation in two, so that applyDarkPalette can put the colours of darkPalette onto a
 * window before its creation completes. Nothing is kept here between calls; installed translators
 * belong to the application.
 */
#include "app/ui/kit/DesktopLook.h"

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QPainter>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QTranslator>

#include <utility>

#include "app/model/Theme.h"

namespace parlora::ui {

QString DesktopLook::resourcePath()
{
    return QStringLiteral(":/qt/qml/Parlora/Ui/kit/icons/parlora.svg");
}

QIcon DesktopLook::icon()
{
    QSvgRenderer renderer(resourcePath());
    QIcon icon;
    // An SVG that cannot be loaded gives a null icon, which callers can tell by isNull().
    if (!renderer.isValid())
        return icon;
    // Each size is drawn from the vector anew, so the small ones are not scaled down from a large
    // bitmap.
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised memory; without the fill, it would show wherever the
        // drawing leaves pixels uncovered.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // The painter has to let go of the image before its pixels are turned into a pixmap.
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QPalette DesktopLook::darkPalette()
{
    const auto colour = [](const parlora::AdaptiveColor& c) {
        const auto rgb = c.resolve(true);
        return QColor::fromRgbF(float(rgb.red), float(rgb.green), float(rgb.blue));
    };
    const QColor window(30, 30, 32); // the screens' window background
    const QColor base(40, 40, 44);
    const QColor text(0xec, 0xee, 0xf1);
    const QColor dimmed(0x8a, 0x8f, 0x98);
    const QColor accent = colour(parlora::Theme::accent);

    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window.lighter(115));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dimmed);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x34, 0x38, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x48, 0x4d, 0x55));
    p.setColor(QPalette::Midlight, QColor(0x3c, 0x40, 0x47));
    p.setColor(QPalette::Mid, QColor(0x2c, 0x2f, 0x35));
    p.setColor(QPalette::Dark, QColor(0x16, 0x18, 0x1b));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, QColor(0x0b, 0x1a, 0x1b));
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent.darker(120));
    // setColor without a group sets all groups, so the dimmed disabled texts have to come after
    // the calls above, which would overwrite them.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dimmed);
    return p;
}

void DesktopLook::applyDarkPalette(QQuickWindow& window)
{
    // The palette is reached as a plain QObject through the property system, and its roles are set
    // by their QML names. A window without such an object keeps its colours.
    auto* palette = qvariant_cast<QObject*>(window.property("palette"));
    if (!palette)
        return;
    const QPalette dark = darkPalette();
    const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"window", QPalette::Window},       {"windowText", QPalette::WindowText},   {"base", QPalette::Base},
        {"alternateBase", QPalette::AlternateBase}, {"toolTipBase", QPalette::ToolTipBase},
        {"toolTipText", QPalette::ToolTipText},     {"placeholderText", QPalette::PlaceholderText},
        {"text", QPalette::Text},           {"button", QPalette::Button},           {"buttonText", QPalette::ButtonText},
        {"brightText", QPalette::BrightText}, {"light", QPalette::Light},           {"midlight", QPalette::Midlight},
        {"mid", QPalette::Mid},             {"dark", QPalette::Dark},               {"shadow", QPalette::Shadow},
        {"highlight", QPalette::Highlight}, {"highlightedText", QPalette::HighlightedText},
        {"link", QPalette::Link},           {"linkVisited", QPalette::LinkVisited}};
    // Setting a role on the palette sets it for every colour group; the disabled texts follow after.
    for (const auto& [name, role] : roles)
        palette->setProperty(name, dark.color(QPalette::Active, role));
    // The disabled group is an object of its own. All three names take the disabled Text colour,
    // as darkPalette gives these roles the same dimmed one.
    if (auto* disabled = qvariant_cast<QObject*>(palette->property("disabled")))
        for (const char* name : {"windowText", "text", "buttonText"})
            disabled->setProperty(name, dark.color(QPalette::Disabled, QPalette::Text));
}

QObject* DesktopLook::createInDarkPalette(QQmlComponent& component, const QVariantMap& properties)
{
    // A component without a creation context of its own is created in the engine's root context.
    QObject* object = component.beginCreate(component.creationContext() ? component.creationContext()
                                                                        : component.engine()->rootContext());
    if (!object)
        return nullptr;
    // Initial values have to be set between beginCreate and completeCreate; by then the object
    // exists, but its creation is not finished.
    component.setInitialProperties(object, properties);
    // The palette is set before completion, so that the window does not finish its creation with
    // the default colours. Any other root object is created without a palette.
    if (auto* window = qobject_cast<QQuickWindow*>(object))
        applyDarkPalette(*window);
    component.completeCreate();
    // Completing can still fail although an object exists; it is deleted here, so the caller gets
    // either a finished object, which it then owns, or null.
    if (component.isError()) {
        delete object;
        return nullptr;
    }
    return object;
}

bool DesktopLook::installGermanQtTexts(QCoreApplication& app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    bool any = false;
    for (const char* catalogue : {"qtbase_de", "qtdeclarative_de"}) {
        auto* translator = new QTranslator(&app);
        // A translator is installed only once its catalogue has loaded, and one that fails at
        // either step is deleted at once. One success is enough for true: with qtbase_de found and
        // qtdeclarative_de absent, the result is still true.
        if (translator->load(QString::fromLatin1(catalogue), folder) && QCoreApplication::installTranslator(translator))
            any = true;
        else
            delete translator;
    }
    return any;
}

} // namespace parlora::ui
