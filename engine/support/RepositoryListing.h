#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// One entry of a repository listing.
struct RepositoryEntry {
    std::string path; // from the repository root, "/"-separated
    std::string type; // "file" or "directory"
    std::int64_t size = -1; // bytes; -1 when the listing gives none (or one that makes no sense)

    bool isFile() const { return type == "file"; }
    bool operator==(const RepositoryEntry&) const = default;
};

// The entries of a host's listing answer for `folder` ("" for the root): a JSON array of objects with
// "path" and "type" texts and an optional "size". Only paths below the folder count: the folder itself
// (a folder naming itself would be entered for ever), a sibling, an absolute path or one with ".", ".."
// or an empty piece is left out, and so is anything that is not such an object. Throws
// ModelRepositoryError (htmlResponse, invalidResponse) naming `url` and carrying `status`.
std::vector<RepositoryEntry> parseRepositoryListing(std::string_view body, const std::string& folder,
                                                    const std::string& url, int status = 200);

// Whether `path` lies below `folder` ("" for the root) and names no step outside it.
bool liesBelow(std::string_view path, std::string_view folder);

} // namespace vantor
