#pragma once

#include "platform/foundation/UUID.h"

namespace vantor {

// Identifies decoding windows.
using UUID = platform::UUID;

} // namespace vantor
