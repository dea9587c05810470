/*
 * Joins a press's road, what it offered and what it did into one string, so the three reach the
 * log in a single call.
 */
#include "app/shell/PressLog.h"

#include "app/shell/ShownText.h"
#include "platform/log/Log.h"

namespace parlora {

void logPress(std::string_view road, std::string_view offered, std::string_view did) {
    std::string line = "Press: ";
    line += road;
    line += ", ";
    line += offered;
    line += ": ";
    line += did;
    platform::Log::parlora(line, platform::LogLevel::notice);
}

std::string quotedTitle(const std::string& title) {
    return "„" + ShownText::line(title, 80).toStdString() + "“";
}

} // namespace parlora
