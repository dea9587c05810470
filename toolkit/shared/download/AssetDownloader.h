#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/net/HttpClient.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Fetches single files (vocabularies, voices, front-end assets) with one request and a status check.
// Thread rule: stateless; several downloads may run at once; handlers run on the caller's thread.
namespace AssetDownloader {

class Error : public std::runtime_error {
public:
    // statusCode is -1 when there was no HTTP status.
    Error(std::string description, std::int64_t statusCode);
    const std::string& assetDescription() const { return description_; }
    std::int64_t statusCode() const { return statusCode_; }

private:
    std::string description_;
    std::int64_t statusCode_;
};

using DataHandler = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
using FileHandler = std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

// Writes the bytes to a temporary file beside the destination and renames it into place.
void writeData(const std::string& bytes, const std::filesystem::path& destination);
// Removes what is at the destination, then moves the temporary file there.
void moveFile(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

struct TransferMode {
    struct Data {
        DataHandler handler = writeData;
    };
    struct File {
        FileHandler handler = moveFile;
    };
    std::variant<Data, File> mode;
    static TransferMode data(DataHandler handler = writeData) { return {Data{std::move(handler)}}; }
    static TransferMode file(FileHandler handler = moveFile) { return {File{std::move(handler)}}; }
};

struct Descriptor {
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode = TransferMode::data();
};

// Makes sure the asset is at its destination and returns that path.
std::filesystem::path ensure(const Descriptor& descriptor, const platform::HttpClient& session, const AppLogger& logger);
// The body of one address; throws Error for a status outside 200 ... 299.
std::string fetchData(const std::string& url, const std::string& description, const platform::HttpClient& session,
                      const AppLogger& logger);

} // namespace AssetDownloader
} // namespace sonexa
