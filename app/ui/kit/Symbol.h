#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// One of the screens' symbols ("house.fill", "waveform.circle.fill", …), drawn from the SVG icon the
// module ships under that name and tinted in `color`, or in a soft top-to-bottom gradient of it when
// `gradient` is set. `size` is the point size of the text the symbol stands beside; the symbol's
// box is a little larger, as a glyph's is. A name without an icon draws nothing and warns.
// Thread rule: the UI thread (painting happens on the render thread through QQuickPaintedItem).
class Symbol : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool gradient READ gradient WRITE setGradient NOTIFY gradientChanged)
    Q_PROPERTY(double size READ size WRITE setSize NOTIFY sizeChanged)

public:
    explicit Symbol(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    bool gradient() const { return gradient_; }
    void setGradient(bool gradient);
    double size() const { return size_; }
    void setSize(double size);

    void paint(QPainter* painter) override;

    // Where the icon of a symbol name lies in the module's resources.
    static QString iconPath(const QString& name);
    static bool hasIcon(const QString& name);
    // Every symbol name the module ships an icon for.
    static QStringList shippedNames();

signals:
    void nameChanged();
    void colorChanged();
    void gradientChanged();
    void sizeChanged();

protected:
    void componentComplete() override;

private:
    void updateImplicitSize();
    void invalidate();

    QString name_;
    QColor color_ = Qt::white;
    bool gradient_ = false;
    double size_ = 14;
    bool warned_ = false;
    QImage cache_;
};

} // namespace parlora::ui
