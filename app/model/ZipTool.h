#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace parlora::zipexport {

// How a run of the zip tool ended: its exit status, or the reason it could not start or why it ended.
struct ZipRun {
    bool started = false;
    bool stopped = false; // ended through the stop token
    int status = -1;
    std::string error;
};

// Runs `program` as "zip -r -q - -- <folderName>" in `workingFolder`, the archive going to the open
// file `archive` (its standard output), its messages discarded; waits for it. The tool runs in a
// process group of its own, which the stop token ends, and ends with this process however this
// process ends (a parent-death signal), so nothing writes the archive afterwards.
// Thread rule: any thread; the tool's end is tied to the calling thread, which waits for it.
ZipRun runZip(const std::filesystem::path& program, int archive, const std::string& folderName,
              const std::filesystem::path& workingFolder, std::stop_token stop);

} // namespace parlora::zipexport
