/*
 * Rethrows a stored exception to read its text by type.
 */
#include "platform/foundation/ExceptionText.h"

namespace platform {

std::string exceptionText(const std::exception_ptr& error, std::string_view otherwise) {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!error) return std::string(otherwise);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(otherwise);
    }
}

} // namespace platform
