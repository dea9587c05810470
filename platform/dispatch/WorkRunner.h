#pragma once

#include <functional>
#include <string_view>

namespace platform::detail {

// Runs one closure of a queue or pool; an escaping exception is logged, never rethrown.
void runLogged(const std::function<void()>& work, std::string_view executorLabel);

} // namespace platform::detail
