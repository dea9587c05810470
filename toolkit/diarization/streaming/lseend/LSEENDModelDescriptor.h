#pragma once

#include <filesystem>
#include <optional>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelNames.h"

namespace sonexa {

// Where one LS-EEND variant's compiled model and metadata JSON lie. Thread rule: a plain value;
// resolve() may run on any thread, several at once.
struct LSEENDModelDescriptor {
    ModelNames::LSEEND::Variant variant;
    std::filesystem::path modelURL;
    std::filesystem::path metadataURL;

    // Makes sure both items of the variant are below <cache>/ls-eend (cache: the given folder, else
    // the toolkit's models folder), fetching the variant from the model hub when either is missing.
    // File-system and download errors pass through unchanged.
    static LSEENDModelDescriptor resolve(ModelNames::LSEEND::Variant variant,
                                         const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                         const DownloadUtils::ProgressHandler& progressHandler = {});
};

} // namespace sonexa
