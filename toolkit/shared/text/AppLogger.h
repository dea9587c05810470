#pragma once

#include <optional>
#include <string>

#include "toolkit/shared/text/LogSink.h"

namespace sonexa {

// The toolkit's logging facade: one value per component, named by its category.
// Every message goes to the unified log; warning and above also go to standard error.
// Thread rule: values are immutable and used from any thread; logging never throws.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRawValue(int raw);
    static const char* label(Level level);
    static OSLogType logType(Level level);

    // Subsystem taken from defaultSubsystem() at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);
    static AppLogger initWithSubsystem(std::string subsystem, std::string category) {
        return AppLogger(std::move(subsystem), std::move(category));
    }

    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    void log(Level level, const std::string& message) const noexcept;
    void debug(const std::string& message) const noexcept { log(Level::debug, message); }
    void info(const std::string& message) const noexcept { log(Level::info, message); }
    void notice(const std::string& message) const noexcept { log(Level::notice, message); }
    void warning(const std::string& message) const noexcept { log(Level::warning, message); }
    void error(const std::string& message) const noexcept { log(Level::error, message); }
    void fault(const std::string& message) const noexcept { log(Level::fault, message); }

    // One "[HH:mm:ss.SSS] [LABEL] [Sonexa.<category>] <message>\n" line in a single write.
    static void writeToStandardError(Level level, const std::string& category, const std::string& message) noexcept;
    // The line writeToStandardError writes, for the given local time text.
    static std::string standardErrorLine(Level level, const std::string& category, const std::string& message,
                                         const std::string& timeText);

    const OSLogger& osLogger() const { return osLogger_; }
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    OSLogger osLogger_;
    std::string subsystem_;
    std::string category_;
};

} // namespace sonexa
