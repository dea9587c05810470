#pragma once

#include <string>

namespace vantor {

// The text value of one machine key; an unknown key gives an empty text. The keys and where each
// is read:
//   "hw.model"                  the firmware's product name (/sys/class/dmi/id/product_name), else
//                               the machine name from uname ("x86_64")
//   "machdep.cpu.brand_string"  "model name" of /proc/cpuinfo
//   "machdep.cpu.vendor"        "vendor_id" of /proc/cpuinfo
//   "machdep.cpu.family"        "cpu family" of /proc/cpuinfo
//   "machdep.cpu.core_count"    distinct physical cores of /proc/cpuinfo, else the online processors
//   "machdep.cpu.thread_count"  the online processors
//   any other dotted key        the file under /proc/sys ("kernel.ostype" reads /proc/sys/kernel/ostype)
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
