#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/support/LoadModelsCoordinator.h"
#include "engine/support/ModelDownloader.h"
#include "engine/support/ModelLoader.h"
#include "engine/support/ModelState.h"
#include "engine/support/Progress.h"

namespace vantor {

// Drives one set of models through download, prewarm, load and unload, keeping a ModelState and
// telling a watcher about every change. The real work is the ModelLoader's.
// Thread rule: any thread may call any operation. Fields are read and written under a short lock,
// never held across the loader's work: a second operation meanwhile sees the transitional state.
// loadIfNeeded is the operation that serialises callers. The watcher runs on the thread that changed
// the state, synchronously.
class ModelManager {
public:
    using StateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, ModelDownloader downloader);
    virtual ~ModelManager() = default;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    ModelState modelState() const;
    // Stores the state and, only when it differs from the old one, calls the watcher.
    void setModelState(ModelState state);
    StateCallback modelStateCallback() const;
    void setModelStateCallback(StateCallback callback);

    std::optional<std::filesystem::path> modelPath() const;
    // The loader's model folder, absent when it names none.
    std::optional<std::filesystem::path> modelFolderURL() const;
    const ModelDownloader& downloader() const { return downloader_; }
    const LoadModelsCoordinator& coordinator() const { return coordinator_; }
    // The manager's unqualified type name ("ModelManager", or a derived class's), used in log lines.
    const std::string& loggerName() const;

    // Downloads and loads unless loaded; concurrent callers share one load and its outcome.
    virtual void loadIfNeeded();
    virtual void downloadModels(const ProgressCallback& progress = {});
    virtual void prewarmModels();
    virtual void loadModels();
    virtual void unloadModels();

    // downloaded, loading or loaded.
    bool isDownloaded() const;
    bool isLoaded() const;

private:
    void downloadAndLoad();
    // The loader's load or prewarm with its state changes and log lines.
    void runLoad(const std::string& path, bool prewarm);
    std::string requireModelPath() const;
    void logDebug(const std::string& text) const;
    void logInfo(const std::string& text) const;
    void logError(const std::string& text) const;

    mutable std::mutex mutex_;
    ModelState modelState_ = ModelState::unloaded;
    StateCallback modelStateCallback_;
    std::optional<std::filesystem::path> modelPath_;
    ModelDownloader downloader_;
    std::shared_ptr<ModelLoader> loader_;
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;
    LoadModelsCoordinator coordinator_;
};

} // namespace vantor
