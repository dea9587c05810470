/*
 * Gathers facts about the host and this process from /proc, uname and sysconf, and logs them as
 * one line. The /proc readers return nothing when a file or field is missing, and summary()
 * replaces a missing processor name with a placeholder. SystemInfoReporter holds the only state, a
 * mutex-guarded flag that lets the first logOnce call through and turns later ones away.
 */
#include "toolkit/shared/text/SystemInfo.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/utsname.h>
#include <unistd.h>

namespace sonexa {

namespace {

std::optional<std::string> firstLineOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads to the end of the stream instead of asking for a size, because files under /proc
    // usually report a size of zero.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The explicit length 2 is needed: without it the string would end at the NUL and hold nothing
    // to search for.
    const size_t end = text.find_first_of(std::string("\0\n", 2));
    if (end != std::string::npos) text.resize(end);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> cpuModelName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0 || line.rfind("Model", 0) == 0) {
            const size_t colon = line.find(':');
            // Skips the colon and the blank after it, so "model name : X" yields "X". The length
            // test keeps substr in range when the line ends at the colon.
            if (colon != std::string::npos && colon + 2 <= line.size()) return line.substr(colon + 2);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> statusField(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // Including the colon demands the full field name, so a longer name with the same beginning
    // does not match.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream fields(line.substr(prefix.size()));
        std::uint64_t kib = 0;
        // The kernel gives these fields in kB units of 1024 bytes: "2048 kB" becomes 2097152.
        // Extraction skips the leading blanks and stops before the unit.
        if (fields >> kib) return kib * 1024;
    }
    return std::nullopt;
}

} // namespace

namespace SystemInfo {

std::optional<std::string> sysctlString(const std::string& name) {
    if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
        return std::nullopt;
    std::string path = "/proc/sys/" + name;
    // Starts behind the fixed prefix and turns each dot of the name into a directory step.
    for (size_t i = std::string("/proc/sys/").size(); i < path.size(); ++i)
        if (path[i] == '.') path[i] = '/';
    return firstLineOf(path);
}

// Divides by 1024 until the value drops below it or PB is reached. One decimal appears only for
// fractional values under 10: 1536 gives "1.5 KB", 2048 gives "2 KB" and 16.4 GB gives "16 GB".
std::string formatMemory(std::uint64_t bytes) {
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) value /= 1024, ++unit;
    char text[32];
    if (unit == 0 || value >= 10 || value == static_cast<double>(static_cast<std::uint64_t>(value)))
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string summary() {
    utsname host{};
    uname(&host);
    const std::string chip = cpuModelName().value_or("UnknownChip");
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    // Both factors are widened first so that the product is computed in 64 bits even where long
    // has 32.
    const auto memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return std::string(host.sysname) + " " + host.release + ", arch=" + host.machine + ", chip=" + chip +
           ", cores=" + std::to_string(online) + "/" + std::to_string(configured) + ", mem=" + formatMemory(memory) +
           ", rosetta=false";
}

std::optional<std::uint64_t> residentMemoryBytes() { return statusField("VmRSS"); }
// VmHWM is the kernel's high-water mark of the resident size, so it does not fall when memory is
// released.
std::optional<std::uint64_t> peakResidentMemoryBytes() { return statusField("VmHWM"); }

} // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter instance;
    return instance;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        if (didLog_) return;
        // Set before the lock is released, so a concurrent caller returns at once while the
        // summary is built outside the lock. didLog() can therefore be true shortly before the
        // line is written.
        didLog_ = true;
    }
    logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const {
    std::lock_guard lock(mutex_);
    return didLog_;
}

} // namespace sonexa
