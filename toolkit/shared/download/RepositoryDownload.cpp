// Listing a repository on the hub and bringing its files onto the disk.

#include "toolkit/shared/download/DownloadUtils.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/shared/download/DownloadSupport.h"
#include "toolkit/shared/download/ModelNames.h"

namespace fs = std::filesystem;

namespace sonexa {

using namespace download_detail;

// Walks the hub tree depth first: one listing is fetched for the given path, wanted files are
// appended to entries, and each directory that may lead to something wanted is listed by a
// recursive call. The caller owns entries, and results from every level collect in it.
void DownloadUtils::listRepositoryFiles(const std::string& path, Repo repo, const std::optional<std::string>& variant,
                                        const std::vector<std::string>& required, std::vector<ListingEntry>& entries) {
    const nlohmann::json listing = fetchListing(repo, path, "Rate limited while listing files");
    // Used for directories, so it tests both directions: the entry lies below a required prefix,
    // or it is an ancestor of one. With the prefix "a/b/", the directory "a" passes because "a/b/"
    // starts with "a/"; without that second test the walk would stop before reaching "a/b".
    auto matchesRequired = [&](const std::string& entryPath) {
        return std::any_of(required.begin(), required.end(), [&](const std::string& r) {
            return startsWith(entryPath, r) || startsWith(r, entryPath + "/");
        });
    };
    auto startsWithRequired = [&](const std::string& entryPath) {
        return std::any_of(required.begin(), required.end(), [&](const std::string& r) { return startsWith(entryPath, r); });
    };
    for (const auto& object : listing) {
        const auto entryPath = textField(object, "path");
        const auto type = textField(object, "type");
        // An entry without a path or a type is passed over, and the rest of the listing still
        // counts.
        if (!entryPath || !type) continue;
        const std::string& e = *entryPath;
        if (*type == "directory") {
            // Under a variant, its folder and everything below it is entered whether required or
            // not; directories outside it need a match. Without a variant, an empty required list
            // opens every directory.
            bool enter;
            if (variant && (e == *variant || startsWith(e, *variant + "/")))
                enter = true;
            else
                enter = variant ? (!required.empty() && matchesRequired(e)) : (required.empty() || matchesRequired(e));
            if (enter) listRepositoryFiles(e, repo, variant, required, entries);
        } else if (*type == "file") {
            // With a variant, files outside its folder are dropped. Inside it, .json, .model and
            // .bin files are kept even when no required prefix covers them.
            bool keep;
            if (variant) {
                const bool inside = startsWith(e, *variant + "/");
                const bool matched = required.empty() || startsWithRequired(e);
                if (endsWith(e, ".json") || endsWith(e, ".model"))
                    keep = inside;
                else
                    keep = inside && (matched || endsWith(e, ".bin"));
            } else {
                // The .json and .txt files are kept wherever the walk reaches, so those beside the
                // required folders come along too.
                keep = required.empty() || startsWithRequired(e) || endsWith(e, ".json") || endsWith(e, ".txt");
            }
            if (keep) entries.push_back({e, sizeField(object)});
        }
    }
}

// Lists the repository, fetches what is not yet on disk one file after another, then checks that
// each required name exists. The variant argument affects just the choice of required names; the
// folder to list comes from the repository's subPath. Progress reported here runs from 0 to 0.5.
void DownloadUtils::downloadRepo(Repo repo, const fs::path& modelsDirectory, const std::optional<std::string>& variant,
                                 const ProgressHandler& progress) {
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
    const fs::path local = modelsDirectory / repo.folderName();
    fs::create_directories(local);
    const ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    const std::optional<std::string> folder = repo.subPath();
    std::vector<std::string> prefixes;
    // The closing slash makes a name match as a whole folder: "Enc/" does not cover "Encoder/x".
    for (const std::string& name : required) prefixes.push_back(folder ? *folder + "/" + name + "/" : name + "/");

    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> files;
    listRepositoryFiles(folder.value_or(""), repo, folder, prefixes, files);
    logger().info("Found " + std::to_string(files.size()) + " files to download");

    std::int64_t totalBytes = 0;
    // A negative size counts as 0, so it cannot lower the total.
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    std::int64_t doneBytes = 0;
    const auto count = static_cast<std::int64_t>(files.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const ListingEntry& file = files[static_cast<size_t>(i)];
        std::string relative = file.path;
        // The variant folder is dropped from the local path: with folder "v", "v/m/x" lands in
        // "m/x" under the local folder, where the final check looks for "m".
        if (folder && startsWith(relative, *folder + "/")) relative = relative.substr(folder->size() + 1);
        const fs::path destination = local / relative;
        // Presence alone decides the skip, so a repeated call continues with the files still
        // absent. The size is added all the same to keep the fraction in step with the total.
        if (somethingAt(destination)) {
            doneBytes += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        ensureDirectory(destination.parent_path());
        // A file listed with size 0 is created locally, without a request or a progress report.
        if (file.size == 0) {
            writeEmptyFile(destination);
            continue;
        }
        platform::HttpClient::ProgressHandler onBytes;
        if (progress && totalBytes >= 1) {
            // doneBytes grows after fetchFile returns, so the bytes of the current file are added
            // on top of the finished ones. With 400 bytes in total, 100 done and 100 written, the
            // fraction is 200 * 0.5 / 400 = 0.25. The cap holds when more arrives than was listed.
            onBytes = [&, i](std::int64_t written, std::int64_t) {
                const double fraction =
                    std::min(static_cast<double>(doneBytes + written) * 0.5 / static_cast<double>(totalBytes), 0.5);
                progress({fraction, DownloadPhase::downloading(i, count)});
            };
        }
        fetchFile(repo, file.path, destination, onBytes);
        doneBytes += std::max<std::int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i + 1 == count)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        if (progress) {
            // Without a usable byte total the share of files is reported instead, which also
            // avoids dividing by zero: the second of four files gives 0.25.
            const double fraction = totalBytes < 1 ? static_cast<double>(i + 1) * 0.5 / static_cast<double>(count)
                                                   : static_cast<double>(doneBytes) * 0.5 / static_cast<double>(totalBytes);
            progress({fraction, DownloadPhase::downloading(i + 1, count)});
        }
    }
    for (const std::string& name : required)
        if (!somethingAt(local / name)) throw Error::modelNotFound(name);
    logger().info("Downloaded all required models for " + repo.folderName());
}

} // namespace sonexa
