#include "platform/dispatch/WorkRunner.h"

#include <exception>
#include <string>

#include "platform/log/Log.h"

namespace platform::detail {

void runLogged(const std::function<void()>& work, std::string_view executorLabel) {
    try {
        work();
    } catch (const std::exception& error) {
        Log::parlora("uncaught exception in work on '" + std::string(executorLabel) + "': " + error.what(),
                     LogLevel::error);
    } catch (...) {
        Log::parlora("uncaught exception in work on '" + std::string(executorLabel) + "'", LogLevel::error);
    }
}

} // namespace platform::detail
