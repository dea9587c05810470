/*
 * Counts the online processors through sysconf, whose -1 on failure becomes 1.
 */
#include "engine/support/ConcurrencyUtilities.h"

#include <unistd.h>

namespace vantor::ConcurrencyUtilities {

int activeProcessorCount() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

} // namespace vantor::ConcurrencyUtilities
