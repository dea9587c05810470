#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace parlora::zipexport {

// What the ZIP export tells a person when it fails, in German: what happened, where, and what to do.

// The archive could not be written into the downloads folder, given the system's error number: ZIP
// bundles always go there (no dialog asks), so the text names that folder, the room the archive needs
// there (`bytes`) and what to do about it there.
std::string zipFailureText(const std::filesystem::path& archive, int error, std::uintmax_t bytes);
// The downloads folder only allows appending: the archive is written under a hidden name and renamed
// when complete, which such a folder forbids.
std::string appendOnlyText(const std::filesystem::path& archive);
// The unfinished archive in the downloads folder was removed by something else while zip wrote it.
std::string archiveGoneText(const std::filesystem::path& archive);
// A piece (or, without one, the export's own folder) could not be put into the staging folder.
std::string stagingFailureText(const std::string& piece, const std::filesystem::path& folder, int error);
// A recorded track that is there cannot go into the archive: it cannot be read (whole).
std::string trackFailureText(const std::string& entry, const std::filesystem::path& track, int error);

} // namespace parlora::zipexport
