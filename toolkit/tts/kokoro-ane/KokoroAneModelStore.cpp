/*
 * Loads the stage models, vocabulary and voice packs from disk and hands them out as shared
 * pointers. A load fills local variables and moves them into the members in one locked step, so a
 * failure on the way leaves the members as they were. The model folder recorded in that step is
 * what later voice requests rely on. Unloading clears it all, which makes the next load start
 * afresh.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneModelStore.h"

#include <chrono>
#include <cstdio>

#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneResourceDownloader.h"
#include "platform/foundation/Elapsed.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace {

using Clock = std::chrono::steady_clock;

// The format must take exactly one double. Output is cut at 63 characters, far more than the
// timings need: 0.1234 s times 1000 with "%.0f" gives "123".
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

using platform::secondsSince;

} // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

void KokoroAneModelStore::loadIfNeeded() {
    // Held for the whole load, so a second caller waits here, then finds the models present and
    // returns without loading.
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const fs::path repo = KokoroAneResourceDownloader::downloadModels(directory_);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");
    const auto start = Clock::now();
    std::map<KokoroAneStage, std::shared_ptr<platform::MLModel>> loaded;
    for (KokoroAneStage stage : KokoroAneStages::allCases) {
        const std::string name = fileName(stage);
        const fs::path file = repo / name;
        // Checked before loading so that a missing stage is reported by its file name instead of
        // through the loader's own error.
        if (!fs::exists(file)) throw KokoroAneError::modelNotLoaded(name);
        platform::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.forStage(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = Clock::now();
        loaded[stage] = platform::MLModel::load(file, configuration);
        logger_.info("  loaded " + name + " in " + formatted("%.0f", secondsSince(stageStart) * 1000.0) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", secondsSince(start)) + "s");
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repo / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = repo;
    }
    // Called after the block above has released mutex_, since voicePack() takes that non-recursive
    // lock itself and would deadlock otherwise.
    voicePack(KokoroAneConstants::defaultVoice);
}

std::shared_ptr<platform::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(fileName(stage));
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        const auto cached = voicePacks_.find(name);
        if (cached != voicePacks_.end()) return cached->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        // Copied out so that the download and the read below run without the lock.
        repo = *repoDirectory_;
    }
    const fs::path file = KokoroAneResourceDownloader::downloadVoicePack(name, repo);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        // Two threads missing the same name may both read the file. The later one replaces the map
        // entry, and the earlier caller's pack stays valid through its own pointer.
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == KokoroAneStages::allCases.size() && vocab_ != nullptr;
}

// Pointers already handed out keep their objects alive. The empty model map is what lets
// loadIfNeeded() load again, and until then voicePack() throws for lack of a folder.
void KokoroAneModelStore::unload() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
}

} // namespace sonexa
