#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace diarizerconvert {

// The records of a PyTorch zip checkpoint: every entry stored uncompressed, with its CRC-32. The
// whole file is read into memory (the published checkpoints are a few tens of megabytes), so a file
// that changes while it is read cannot fault the process.
// The directory at the end of the file lists the records; a file cut short has lost it, and then
// the records are found by walking their local headers from the start, so that the reader can still
// say which tensor the cut reached.
// Thread rule: immutable after opening; reads may run concurrently.
class CheckpointArchive {
public:
    struct Record {
        uint64_t dataOffset = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
        bool compressed = false;
        bool cutShort = false; // the file ends before the record does
    };

    // Reads the file; throws CheckpointError when it cannot be read or is no zip file at all.
    explicit CheckpointArchive(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The file's size in bytes.
    uint64_t size() const { return bytes_.size(); }
    // False when the directory at the end is missing: the file was cut short somewhere.
    bool complete() const { return complete_; }
    const Record* find(const std::string& name) const;
    const std::map<std::string, Record>& records() const { return records_; }
    // The record's bytes, checked against its CRC-32. Throws CheckpointError with `what` (the
    // tensor or file the record holds) when the record is missing, cut short, compressed or damaged.
    std::string_view read(const std::string& name, const std::string& what) const;

private:
    void readDirectory(uint64_t endOfDirectory);
    void walkLocalHeaders();

    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    std::map<std::string, Record> records_;
    bool complete_ = false;
};

} // namespace diarizerconvert
