#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The name of a disk-helper spool's entry of `sequence`, as the spool names its own.
inline std::string spoolEntryName(std::uint64_t sequence)
{
    char name[32];
    std::snprintf(name, sizeof name, "%020llu.entry", static_cast<unsigned long long>(sequence));
    return name;
}

// Writes `bytes` as a spool's entry named for `sequence`, the person's own, unless `size` makes it
// that long (a sparse file: no memory).
inline std::filesystem::path plantSpoolEntry(const std::filesystem::path& spool, std::uint64_t sequence,
                                             const std::string& bytes, std::uint64_t size = 0)
{
    const std::filesystem::path path = spool / spoolEntryName(sequence);
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (size > bytes.size()) std::filesystem::resize_file(path, size);
    return path;
}

} // namespace testsupport
