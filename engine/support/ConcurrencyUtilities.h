#pragma once

namespace vantor::ConcurrencyUtilities {

// The number of processors currently online, as the operating system reports it (at least 1).
int activeProcessorCount();

} // namespace vantor::ConcurrencyUtilities
