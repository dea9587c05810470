#pragma once

#include <torch/script.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace convertwhisper {

// Writing a converted model's files so that a full disk is an error like any other.
// libtorch's own archive writer throws from its destructor when a write fails while an earlier
// failure is being thrown, which ends the process (std::terminate); here it writes into a stream that
// never fails it: the first failed write is remembered, what follows is dropped, and the failure is
// thrown once the writer is done. The file is synced before it counts as written, so a disk that
// fills while the system flushes it is caught here too.
// Every function throws OutputError; a full disk, an exhausted quota or a file larger than the
// process may write all carry std::errc::no_space_on_device.

// The code a failed write is reported with: std::errc::no_space_on_device for a full disk, an
// exhausted quota or a file past the process's size limit, else `code` itself.
std::error_code writeFailure(std::error_code code);

// Saves `module` as a TorchScript archive at `file`.
void saveModule(const torch::jit::Module& module, const std::filesystem::path& file);

// Writes `bytes` to `file`.
void writeFile(const std::filesystem::path& file, std::string_view bytes);

// Throws (no_space_on_device) when the file system holding `folder` has less than `bytes` free for
// this process; `what` names what needs the room.
void requireFreeSpace(const std::filesystem::path& folder, std::uintmax_t bytes, const std::string& what);

// The bytes of every tensor `module` holds (its parameters, buffers and tensor attributes): about
// the size of its saved archive.
std::uintmax_t tensorBytes(const torch::jit::Module& module);

} // namespace convertwhisper
