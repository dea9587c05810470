/*
 * Gives each kind of NetError its enumerator's own spelling as text.
 */
#include "platform/net/NetError.h"

namespace platform {

std::string_view toString(NetError::Kind kind) {
    switch (kind) {
    case NetError::Kind::timeout: return "timeout";
    case NetError::Kind::cannotConnect: return "cannotConnect";
    case NetError::Kind::cancelled: return "cancelled";
    case NetError::Kind::invalidURL: return "invalidURL";
    case NetError::Kind::file: return "file";
    case NetError::Kind::transport: return "transport";
    case NetError::Kind::tooLarge: return "tooLarge";
    case NetError::Kind::interrupted: return "interrupted";
    case NetError::Kind::tooSlow: return "tooSlow";
    }
    // Reached only by a value outside the enumeration. With no default label in the switch, a
    // compiler can warn when a new kind lacks its case.
    return "transport";
}

} // namespace platform
