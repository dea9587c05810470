#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// A one-line description of the host. Thread rule: stateless; callable from any thread.
namespace SystemInfo {
// "<OS> <release>, arch=<machine>, chip=<cpu>, cores=<online>/<configured>, mem=<n GB>, rosetta=false"
std::string summary();
// A kernel setting by its dotted name ("kernel.ostype" reads /proc/sys/kernel/ostype), up to the
// first NUL or line feed; absent when it cannot be read or is empty.
std::optional<std::string> sysctlString(const std::string& name);
// Resident and peak resident memory of this process in bytes; absent when unreadable.
std::optional<std::uint64_t> residentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();
// A byte count in 1024-based units, as the host line shows memory ("16 GB", "512 MB").
std::string formatMemory(std::uint64_t bytes);
} // namespace SystemInfo

// Logs the host line once per process. Thread rule: concurrent first calls log once.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logOnce(const AppLogger& logger);
    bool didLog() const;

private:
    mutable std::mutex mutex_;
    bool didLog_ = false;
};

} // namespace sonexa
