#pragma once

#include <optional>
#include <string>

#include "engine/support/ModelDownloader.h"
#include "engine/support/Progress.h"

namespace vantor {

// What a ModelManager delegates every real step to.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    // A folder that already holds the models; when present nothing is downloaded.
    virtual std::optional<std::string> modelFolder() const = 0;
    // Fetches the models and returns the folder that now holds them.
    virtual std::string download(const ModelDownloader& downloader, const ProgressCallback& progress) = 0;
    // Loads (prewarm false) or prewarms (prewarm true) the models of the folder.
    virtual void load(const std::string& folder, bool prewarm) = 0;
    // Must not fail.
    virtual void unload() = 0;
};

} // namespace vantor
