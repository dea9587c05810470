/*
 * Downloads one asset over HTTP and puts it at its destination through a replaceable handler. In
 * data mode the body is held in memory and handed over as bytes; in file mode it is streamed to a
 * temporary file whose path is handed over. Either way the status is checked before the handler
 * runs, so an error page is not stored as the asset. The default handlers work through temporary
 * names and renames.
 */
#include "toolkit/shared/download/AssetDownloader.h"

#include <atomic>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace sonexa::AssetDownloader {

namespace {

// The process id separates processes and the atomic counter separates threads and repeated calls:
// voice.bin in process 42 gives .voice.bin.part-42-0, then .voice.bin.part-42-1.
fs::path siblingTemporary(const fs::path& destination) {
    static std::atomic<unsigned> counter{0};
    return destination.parent_path() /
           ("." + destination.filename().string() + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

void checkStatus(const platform::HttpResponse& response, const std::string& description) {
    if (!response.isSuccess()) throw Error(description, response.status > 0 ? response.status : -1);
}

} // namespace

Error::Error(std::string description, std::int64_t statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description),
      description_(std::move(description)), statusCode_(statusCode) {}

// The temporary sits in the destination's own folder, so the rename stays within one file system
// and replaces an old file in one step; readers see the old content or the new, not a part.
void writeData(const std::string& bytes, const fs::path& destination) {
    const fs::path temporary = siblingTemporary(destination);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out now, so that a full disk shows in the stream state tested
        // next, before the rename.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("Cannot write", temporary, std::make_error_code(std::errc::io_error));
        }
    }
    try {
        fs::rename(temporary, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void moveFile(const fs::path& temporaryFile, const fs::path& destination) {
    // Tests the link itself, so a dangling link is cleared as well. The copy below needs this,
    // since copy_file refuses an existing destination.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    std::error_code ec;
    fs::rename(temporaryFile, destination, ec);
    if (ec) {
        // Across file systems a rename fails; copy, then drop the original.
        fs::copy_file(temporaryFile, destination);
        fs::remove(temporaryFile);
    }
}

fs::path ensure(const Descriptor& descriptor, const platform::HttpClient& session, const AppLogger& logger) {
    // Presence alone decides; the content is not examined. A dangling link counts as missing here.
    if (descriptor.skipIfExists && fs::exists(descriptor.destinationURL)) return descriptor.destinationURL;
    fs::create_directories(descriptor.destinationURL.parent_path());
    logger.info("Downloading " + descriptor.description + "…");
    const platform::HttpRequest request = platform::HttpRequest::get(descriptor.remoteURL);
    if (const auto* data = std::get_if<TransferMode::Data>(&descriptor.transferMode.mode)) {
        const platform::HttpResponse response = session.send(request);
        checkStatus(response, descriptor.description);
        data->handler(response.body, descriptor.destinationURL);
    } else {
        const auto& file = std::get<TransferMode::File>(descriptor.transferMode.mode);
        // Takes only the unique name and places it in the system's temporary folder, which may be
        // on another file system; moveFile's copy fallback covers that case.
        const fs::path temporary = fs::temp_directory_path() / siblingTemporary(descriptor.destinationURL).filename();
        const platform::HttpResponse response = session.download(request, temporary);
        checkStatus(response, descriptor.description);
        // A failing handler must not leave the download behind. After a success nothing is removed
        // here, so the handler has to move or delete the file itself.
        try {
            file.handler(temporary, descriptor.destinationURL);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    logger.info("Cached " + descriptor.description + " at " + descriptor.destinationURL.string());
    return descriptor.destinationURL;
}

std::string fetchData(const std::string& url, const std::string& description, const platform::HttpClient& session,
                      const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    const platform::HttpResponse response = session.send(platform::HttpRequest::get(url));
    checkStatus(response, description);
    return response.body;
}

} // namespace sonexa::AssetDownloader
