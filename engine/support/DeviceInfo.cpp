/*
 * Answers hardware questions, asked under sysctl-style dotted keys, from what Linux offers. A few
 * fixed keys map to DMI data, uname, /proc/cpuinfo or sysconf; other keys are read as files below
 * /proc/sys. The accessors at the end go through the same lookup and keep their first answer for
 * the life of the process. Text that cannot be found comes back empty, while core and thread
 * counts are at least 1.
 */
#include "engine/support/DeviceInfo.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

#include "engine/support/TextUtilities.h"

namespace vantor {

namespace {

std::string trimmed(std::string text) {
    static constexpr std::string_view whitespace = " \t\n\r";
    auto first = text.find_first_not_of(whitespace);
    // Without this, substr would throw for an empty or all-blank text, as its start would lie past
    // the end.
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trimmed(stringFromCBuffer(bytes));
}

// The value of the first "name : value" line of /proc/cpuinfo.
std::string cpuinfoValue(const std::string& name) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are padded with tabs before the colon, hence the trim. Only the first colon
        // splits, so later ones stay in the value.
        if (trimmed(line.substr(0, colon)) == name) return trimmed(repairedUtf8(line.substr(colon + 1)));
    }
    return {};
}

std::string physicalCoreCount() {
    // Distinct (physical id, core id) pairs; "cpu cores" alone counts one package only.
    std::ifstream in("/proc/cpuinfo");
    std::string line, physical;
    std::set<std::pair<std::string, std::string>> cores;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = trimmed(line.substr(0, colon));
        // Each processor block lists its "physical id" before its "core id", so `physical` holds
        // the right package when the pair is stored. Two packages of 4 cores with 2 threads each
        // give 16 blocks but 8 pairs.
        if (name == "physical id") physical = trimmed(line.substr(colon + 1));
        else if (name == "core id") cores.emplace(physical, trimmed(line.substr(colon + 1)));
    }
    if (!cores.empty()) return std::to_string(cores.size());
    // Some architectures, ARM among them, list no core ids; the online processors are counted
    // instead.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(online > 0 ? online : 1);
}

std::string machineModel() {
    std::string product = fileText("/sys/class/dmi/id/product_name");
    if (!product.empty()) return product;
    // Machines without DMI data answer with the hardware name, such as "x86_64".
    utsname names{};
    if (uname(&names) == 0) return stringFromCBuffer(names.machine);
    return {};
}

} // namespace

std::string sysctlString(const std::string& key) {
    if (key == "hw.model") return machineModel();
    if (key == "machdep.cpu.brand_string") return cpuinfoValue("model name");
    if (key == "machdep.cpu.vendor") return cpuinfoValue("vendor_id");
    if (key == "machdep.cpu.family") return cpuinfoValue("cpu family");
    if (key == "machdep.cpu.core_count") return physicalCoreCount();
    if (key == "machdep.cpu.thread_count") {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        return std::to_string(online > 0 ? online : 1);
    }
    // An empty key, or one with a slash or two dots in a row, gets an empty answer without a file
    // being opened.
    if (key.empty() || key.find("..") != std::string::npos || key.find('/') != std::string::npos) return {};
    std::string path = "/proc/sys/" + key;
    // Dots separate the levels of a key: "kernel.ostype" reads /proc/sys/kernel/ostype.
    for (auto& c : path)
        if (c == '.') c = '/';
    return fileText(path);
}

const std::string& deviceModelIdentifier() {
    // A local static is set once, even when threads make the first call together, so the returned
    // reference stays valid.
    static const std::string value = sysctlString("hw.model");
    return value;
}

const std::string& cpuBrandString() {
    static const std::string value = sysctlString("machdep.cpu.brand_string");
    return value;
}
const std::string& cpuCoreCount() {
    static const std::string value = sysctlString("machdep.cpu.core_count");
    return value;
}
const std::string& cpuThreadCount() {
    // Fixed at the first call; processors going on or off line later do not change it.
    static const std::string value = sysctlString("machdep.cpu.thread_count");
    return value;
}
const std::string& cpuVendor() {
    static const std::string value = sysctlString("machdep.cpu.vendor");
    return value;
}
const std::string& cpuFamily() {
    static const std::string value = sysctlString("machdep.cpu.family");
    return value;
}

} // namespace vantor
