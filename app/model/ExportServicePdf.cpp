#include "app/model/ExportService.h"

#include <algorithm>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPalette>
#include <QPdfWriter>
#include <QTextDocument>
#include <QThread>

namespace parlora {

namespace {

// A4 with the same margin on every side; the text is laid out in pages of the space inside.
constexpr double pageWidth = 595;
constexpr double pageHeight = 842;
constexpr double margin = 48;
constexpr double textWidth = pageWidth - 2 * margin;   // 499 points
constexpr double textHeight = pageHeight - 2 * margin; // 746 points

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
    if (!writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                          QMarginsF(margin, margin, margin, margin), QPageLayout::Point)))
        return std::nullopt;

    QTextDocument document;
    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    document.setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    // A page size makes the layout move a line that would cross a page's end onto the next page.
    document.setPageSize(QSizeF(textWidth, textHeight));

    QPainter painter;
    if (!painter.begin(&writer)) // paints inside the margins
        return std::nullopt;
    const int pages = std::max(1, document.pageCount());
    for (int page = 0; page < pages; ++page) {
        if (page > 0 && !writer.newPage())
            return std::nullopt;
        const QRectF shown(0, page * textHeight, textWidth, textHeight);
        painter.save();
        painter.translate(0, -shown.top());
        painter.setClipRect(shown);
        // Lines are chosen by a clip one point inside the page: a line moved to the next page
        // touches this one's edge, and a clipped line would still be in the file's text (search,
        // copy) twice.
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = shown.adjusted(0, 1, 0, -1);
        context.palette.setColor(QPalette::Text, Qt::black);
        document.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    if (!painter.end())
        return std::nullopt;
    buffer.close();
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace parlora
