#pragma once

#include <cstddef>
#include <string_view>

#include <QString>

namespace parlora {

// Text read from files, bounded for the screen: a field may hold megabytes (a damaged or hostile
// file), and laying that out would stall the UI thread. The stored text is never changed; only what
// is shown is cut, after at most `maxCharacters` characters (UTF-16 code units, never splitting a
// pair), with "…" in place of the rest.
namespace ShownText {

// A line for titles, names and labels: at most 300 characters, line breaks shown as spaces.
inline constexpr std::size_t lineLimit = 300;
// A paragraph for transcript lines, summaries, answers and messages.
inline constexpr std::size_t paragraphLimit = 20000;

QString paragraph(std::string_view text, std::size_t maxCharacters = paragraphLimit);
QString line(std::string_view text, std::size_t maxCharacters = lineLimit);

} // namespace ShownText

} // namespace parlora
