#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/kokoro-ane/KokoroAneComputeUnits.h"
#include "toolkit/tts/kokoro-ane/KokoroAneStage.h"
#include "toolkit/tts/kokoro-ane/KokoroAneVocab.h"
#include "toolkit/tts/kokoro-ane/KokoroAneVoicePack.h"

namespace sonexa {

// Everything the staged pipeline loads from disk: the seven stage models (each with its own compute
// units), the vocabulary of "vocab.json" and the voice packs, read once per requested name.
// Either all seven models, the vocabulary and the model folder are held, or none of them.
// Thread rule: any thread; state is guarded by one lock that is never held across a download or a
// model load; overlapping first loads wait for each other, so the folder is loaded once.
class KokoroAneModelStore {
public:
    explicit KokoroAneModelStore(std::optional<std::filesystem::path> directory = std::nullopt,
                                 KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits());

    // Downloads what is missing and loads models and vocabulary unless they are loaded, then makes
    // sure "af_heart" is read. Throws KokoroAneError (modelNotLoaded for a missing stage folder),
    // or the download's, the model loader's or the vocabulary's error; only a failing "af_heart"
    // leaves the models loaded.
    void loadIfNeeded();

    // Throws KokoroAneError (modelNotLoaded, naming the stage's folder) before a load.
    std::shared_ptr<platform::MLModel> model(KokoroAneStage stage) const;
    // Throws KokoroAneError (modelNotLoaded, "vocab.json") before a load.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // Cached by the name as asked for; downloaded and read on first request. Throws KokoroAneError
    // (modelNotLoaded "voice pack (repo not initialized)" before a load) or the download's or
    // the voice pack's error.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);

    bool isLoaded() const;
    // Forgets models, vocabulary, model folder and voice packs; the files stay on disk.
    void unload();

    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }

private:
    AppLogger logger_{"KokoroAneModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;

    std::mutex loadMutex_; // serialises first loads
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, std::shared_ptr<platform::MLModel>> models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
};

} // namespace sonexa
