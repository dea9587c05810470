#pragma once

#include <string>

namespace vantor {

// Text value of a kernel-state key. The names of the original platform are answered from what
// Linux offers: "hw.model" from the firmware's product name (/sys/class/dmi/id/product_name, else
// the machine name of uname), the "machdep.cpu.*" keys from /proc/cpuinfo, and any other dotted
// key from /proc/sys (for example "kernel.ostype"). Unknown keys give an empty text.
std::string sysctlString(const std::string& key);

// The machine's model identifier ("hw.model"), read once per process.
const std::string& deviceModelIdentifier();

// Further machine values, read once per process; nothing in the engine depends on them.
const std::string& cpuBrandString();
const std::string& cpuCoreCount();
const std::string& cpuThreadCount();
const std::string& cpuVendor();
const std::string& cpuFamily();

} // namespace vantor
