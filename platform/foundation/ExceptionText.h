#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {

// The text of a caught error for a log line or a message: what() of a standard exception, else
// `otherwise` (also when there is no error at all). Each caller keeps the fallback text its
// readers already see.
std::string exceptionText(const std::exception_ptr& error, std::string_view otherwise = "unknown error");

} // namespace platform
