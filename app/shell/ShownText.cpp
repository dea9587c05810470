#include "app/shell/ShownText.h"

#include <algorithm>

namespace parlora::ShownText {

QString paragraph(std::string_view text, std::size_t maxCharacters) {
    // A UTF-8 character takes at most four bytes: converting more than this could not change what
    // is shown, and converting all of a huge field is what must not happen.
    const std::size_t byteBound = maxCharacters * 4 + 4;
    const bool bytesCut = text.size() > byteBound;
    QString shown = QString::fromUtf8(text.data(), qsizetype(std::min(text.size(), byteBound)));
    // The byte cut may end inside a character; what it leaves is no character of the text.
    if (bytesCut && shown.endsWith(QChar::ReplacementCharacter)) shown.chop(1);
    if (!bytesCut && std::size_t(shown.size()) <= maxCharacters) return shown;
    qsizetype keep = qsizetype(std::min<std::size_t>(maxCharacters, std::size_t(shown.size())));
    if (keep > 0 && keep < shown.size() && shown.at(keep - 1).isHighSurrogate()) --keep;
    shown.truncate(keep);
    shown.append(QChar(0x2026));
    return shown;
}

QString line(std::string_view text, std::size_t maxCharacters) {
    QString shown = paragraph(text, maxCharacters);
    for (QChar& c : shown)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    return shown;
}

} // namespace parlora::ShownText
