#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantor {

// Where a model repository lives and which local folders to use. Every field is given by whoever
// creates the configuration.
struct ModelDownloadConfig {
    std::optional<std::filesystem::path> downloadBase; // base of the client's local snapshots
    std::string modelRepo;                             // "owner/name"
    std::optional<std::string> modelToken;             // access token for the host
    std::optional<std::filesystem::path> modelFolder;  // a folder that already holds models
    bool useBackgroundSession = false;
    std::string endpoint; // address of the repository host
    std::string revision; // revision read by every listing and snapshot
};

} // namespace vantor
