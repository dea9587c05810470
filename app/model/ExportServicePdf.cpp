#include "app/model/ExportService.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <QThread>

namespace parlora {

namespace {

constexpr double pageWidth = 595;
constexpr double margin = 48;
constexpr double textWidth = pageWidth - 2 * margin; // 499 points
constexpr double bottomSpace = 40;

} // namespace

std::optional<std::string> ExportService::renderPDF(const Meeting& meeting)
{
    // Text layout needs the font database of a GUI application, on its thread.
    const QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<const QGuiApplication*>(app) || QThread::currentThread() != app->thread())
        return std::nullopt;

    const std::string html = renderHTML(meeting);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;

    QPdfWriter writer(&buffer);
    writer.setResolution(72); // one device unit is one point
    writer.setTitle(QString::fromStdString(meeting.title));

    QTextDocument document;
    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    document.setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    document.setTextWidth(textWidth);
    const double height = std::ceil(document.size().height()) + bottomSpace;

    // One page exactly as large as the text: the content is not split into A4 pages.
    if (!writer.setPageLayout(QPageLayout(QPageSize(QSizeF(textWidth, height), QPageSize::Point, QString(), QPageSize::ExactMatch),
                                          QPageLayout::Portrait, QMarginsF(0, 0, 0, 0))))
        return std::nullopt;
    QPainter painter;
    if (!painter.begin(&writer))
        return std::nullopt;
    document.drawContents(&painter, QRectF(0, 0, textWidth, height));
    if (!painter.end())
        return std::nullopt;
    buffer.close();
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace parlora
