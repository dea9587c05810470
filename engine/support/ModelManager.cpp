/*
 * Moves a set of models between states by calling the loader and recording the outcome. A download
 * stores the folder path first and then reports downloaded; load and prewarm both read that path
 * and go through runLoad, which sets the state before and after the loader's work. A failed
 * download, load or prewarm returns the state to unloaded and rethrows, so a later call can start
 * again. State, path and watcher share one mutex that is released before the loader or the watcher
 * is called.
 */
#include "engine/support/ModelManager.h"
#include "platform/foundation/ExceptionText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "engine/support/Logging.h"
#include "engine/support/VantorCoreError.h"

namespace fs = std::filesystem;

namespace vantor {

namespace {

// "vantor::ModelManager" -> "ModelManager"; template arguments are kept.
std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Only a "::" outside template brackets moves the cut. "vantor::Box<vantor::Item>" is cut
    // after the first "::", and the inner one is passed over at depth 1, giving
    // "Box<vantor::Item>".
    std::size_t depth = 0, cut = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>') --depth;
        else if (depth == 0 && name.compare(i, 2, "::") == 0) cut = i + 2;
    }
    return name.substr(cut);
}

} // namespace

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, ModelDownloader downloader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)) {}

ModelState ModelManager::modelState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modelState_;
}

void ModelManager::setModelState(ModelState state) {
    ModelState old;
    StateCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = modelState_;
        modelState_ = state;
        // The watcher is copied under the lock and called after its release. The mutex is not
        // recursive, so a watcher that reads modelState() would otherwise block on its own thread.
        callback = modelStateCallback_;
    }
    if (old != state && callback) callback(old, state);
}

ModelManager::StateCallback ModelManager::modelStateCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modelStateCallback_;
}

void ModelManager::setModelStateCallback(StateCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    modelStateCallback_ = std::move(callback);
}

std::optional<fs::path> ModelManager::modelPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modelPath_;
}

std::optional<fs::path> ModelManager::modelFolderURL() const {
    if (auto folder = loader_->modelFolder()) return fs::path(*folder);
    return std::nullopt;
}

const std::string& ModelManager::loggerName() const {
    // typeid on *this gives the dynamic type, so a derived manager logs under its own name; the
    // result is computed once and kept.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedTypeName(typeid(*this)); });
    return loggerName_;
}

void ModelManager::logDebug(const std::string& text) const { Logging::debug({"[" + loggerName() + "] " + text}); }
void ModelManager::logInfo(const std::string& text) const { Logging::info({"[" + loggerName() + "] " + text}); }
void ModelManager::logError(const std::string& text) const { Logging::error({"[" + loggerName() + "] " + text}); }

bool ModelManager::isDownloaded() const {
    ModelState state = modelState();
    return state == ModelState::downloaded || state == ModelState::loading || state == ModelState::loaded;
}

bool ModelManager::isLoaded() const { return modelState() == ModelState::loaded; }

void ModelManager::downloadModels(const ProgressCallback& progress) {
    ModelState state = modelState();
    // Any state but unloaded returns here, downloading included, so returning does not by itself
    // mean that the files are on disk.
    if (state != ModelState::unloaded) {
        logDebug("Models already downloaded (state: " + description(state) + "), skipping download");
        return;
    }
    if (auto folder = loader_->modelFolder()) {
        logDebug("modelFolder is set, skipping download");
        {
            // The path is stored before the state changes, so a watcher told of downloaded can
            // already read modelPath(). The block ends the lock because setModelState takes the
            // same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            modelPath_ = fs::path(*folder);
        }
        setModelState(ModelState::downloaded);
        return;
    }
    logInfo("Starting download process...");
    setModelState(ModelState::downloading);
    std::string folder;
    try {
        folder = loader_->download(downloader_, progress);
    } catch (...) {
        auto failure = std::current_exception();
        // Without this reset the state would stay at downloading and every later downloadModels
        // call would be skipped.
        setModelState(ModelState::unloaded);
        logError("Failed to download models: " + platform::exceptionText(failure));
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        modelPath_ = fs::path(folder);
    }
    setModelState(ModelState::downloaded);
    logInfo("Models downloaded to " + folder);
}

std::string ModelManager::requireModelPath() const {
    // The path recorded by a download wins; the loader's folder covers a state that was set
    // without downloadModels having run.
    if (auto path = modelPath()) return path->string();
    if (auto folder = loader_->modelFolder()) return *folder;
    throw VantorCoreError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::runLoad(const std::string& path, bool prewarm) {
    setModelState(prewarm ? ModelState::prewarming : ModelState::loading);
    try {
        loader_->load(path, prewarm);
    } catch (...) {
        auto failure = std::current_exception();
        setModelState(ModelState::unloaded);
        logError(std::string(prewarm ? "Failed to prewarm models: " : "Failed to load models: ") + platform::exceptionText(failure));
        throw;
    }
    setModelState(prewarm ? ModelState::prewarmed : ModelState::loaded);
    logInfo(prewarm ? "Models prewarmed successfully" : "Models loaded successfully");
}

void ModelManager::prewarmModels() {
    if (modelState() == ModelState::unloaded) downloadModels();
    const std::string path = requireModelPath();
    // The state is read again because downloadModels may have changed it. From here only
    // downloaded leads to a prewarm; loaded, for example, is refused with an error.
    ModelState state = modelState();
    if (state == ModelState::prewarmed) {
        logDebug("Models already prewarmed, skipping");
        return;
    }
    if (state != ModelState::downloaded)
        throw VantorCoreError::invalidConfiguration("Cannot prewarm in state: " + description(state));
    runLoad(path, true);
}

void ModelManager::loadModels() {
    if (modelState() == ModelState::unloaded) downloadModels();
    const std::string path = requireModelPath();
    ModelState state = modelState();
    if (state == ModelState::loaded) {
        logDebug("Models already loaded, skipping");
        return;
    }
    // Prewarming is optional: a load may start from downloaded or from prewarmed, and a prewarmed
    // set still goes through the loader again with prewarm false.
    if (state != ModelState::downloaded && state != ModelState::prewarmed)
        throw VantorCoreError::invalidConfiguration("Cannot load in state: " + description(state));
    runLoad(path, false);
}

void ModelManager::unloadModels() {
    ModelState state = modelState();
    // Other states make this a no-op, so calling it twice is harmless. The end state is unloaded,
    // not downloaded, so the next load passes through downloadModels again, while modelPath_ keeps
    // its value.
    if (state != ModelState::loaded && state != ModelState::prewarmed) return;
    setModelState(ModelState::unloading);
    loader_->unload();
    setModelState(ModelState::unloaded);
}

void ModelManager::loadIfNeeded() {
    // A quick exit that spares loaded managers the coordinator. downloadAndLoad repeats the check
    // because another caller's load may have finished in between.
    if (modelState() == ModelState::loaded) return;
    coordinator_.load([this] { downloadAndLoad(); });
}

void ModelManager::downloadAndLoad() {
    if (modelState() == ModelState::loaded) return;
    downloadModels();
    loadModels();
}

} // namespace vantor
