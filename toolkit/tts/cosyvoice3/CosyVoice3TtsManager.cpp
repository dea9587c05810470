/*
 * Runs speech synthesis from text or from a stored fixture, and sets up what that needs.
 * Construction only records paths and creates the model store; initialize() must run before either
 * synthesis call, or they throw notInitialized. Text passes through optional Chinese normalization
 * and the text front end, and is then packed into the same fixture type that stored fixtures load
 * into, so both routes end in one synthesizer. The mutex guards the synthesizer and front-end
 * pointers, while synthesis itself runs on shared copies outside the lock.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3TtsManager.h"

#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3FrontendFixture.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3ModelStore.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Shapes.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Synthesizer.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3TextFrontend.h"
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace sonexa {

namespace fs = std::filesystem;
namespace C = CosyVoice3Constants;

CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path directory, platform::MLComputeUnits computeUnits)
    : logger_("com.sonexa.tts", "CosyVoice3TtsManager"),
      store_(std::make_unique<CosyVoice3ModelStore>(std::move(directory), computeUnits)) {}

// Setting all three paths is what lets initialize() build the text front end; the shorter
// constructor leaves them empty.
CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path directory, fs::path tokenizerDirectory, fs::path textEmbeddingsFile,
                                           fs::path specialTokensFile, platform::MLComputeUnits computeUnits)
    : CosyVoice3TtsManager(std::move(directory), computeUnits) {
    tokenizerDirectory_ = std::move(tokenizerDirectory);
    textEmbeddingsFile_ = std::move(textEmbeddingsFile);
    specialTokensFile_ = std::move(specialTokensFile);
}

// Defined here because the header only forward-declares the store, and unique_ptr needs the
// complete type to delete it.
CosyVoice3TtsManager::~CosyVoice3TtsManager() = default;

std::unique_ptr<CosyVoice3TtsManager> CosyVoice3TtsManager::downloadAndCreate(
    const std::optional<fs::path>& baseDirectory, bool includeDefaultVoice, platform::MLComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progress) {
    // The models come first because the later downloads are placed relative to the repository path
    // this returns.
    const fs::path repository = CosyVoice3ResourceDownloader::downloadModels(baseDirectory, progress);
    const auto paths = CosyVoice3ResourceDownloader::downloadTextFrontendAssets(repository);
    // The result is not kept: this only fetches the voice ahead of time, and loadVoice() is still
    // needed to obtain its prompt assets.
    if (includeDefaultVoice) CosyVoice3ResourceDownloader::downloadVoice("cosyvoice3-default-zh", repository);
    return std::make_unique<CosyVoice3TtsManager>(repository, paths.tokenizerDirectory, paths.runtimeEmbeddingsFile,
                                                  paths.specialTokensFile, computeUnits);
}

const fs::path& CosyVoice3TtsManager::directory() const { return store_->directory(); }

CosyVoice3PromptAssets CosyVoice3TtsManager::loadVoice(const std::string& id) {
    // Needs only the store's directory, which is set at construction, so a voice can be loaded
    // before initialize().
    return CosyVoice3PromptAssets::load(CosyVoice3ResourceDownloader::downloadVoice(id, store_->directory()));
}

void CosyVoice3TtsManager::initialize() {
    // Held for the whole load, so a second caller waits and then finds the parts already built.
    // Synthesis calls also wait here for their pointers.
    std::lock_guard lock(mutex_);
    if (!synthesizer_) {
        logger_.warning("CosyVoice3 is experimental / beta. Synthesis is currently slow (RTFx < 1.0 typical) "
                        "\xE2\x80\x94 see CosyVoice3TtsManager docs.");
        store_->loadIfNeeded();
        const auto models = store_->models();
        const auto embeddings = CosyVoice3SpeechEmbeddings::load(store_->speechEmbeddingsFile());
        // Assigned last: if an earlier step throws, the pointer stays null and the next
        // initialize() tries again.
        synthesizer_ = std::make_shared<const CosyVoice3Synthesizer>(models, embeddings);
        logger_.info("CosyVoice3 synthesizer ready");
    }
    // Separate from the synthesizer step, so a failure here leaves the synthesizer in place for
    // fixtures, and a repeated call retries only the front end.
    if (!textFrontend_ && tokenizerDirectory_ && textEmbeddingsFile_ && specialTokensFile_) {
        const auto start = std::chrono::steady_clock::now();
        auto tokenizer = Qwen2BpeTokenizer::load(*tokenizerDirectory_, loadSpecialTokens(*specialTokensFile_, logger_));
        auto embeddings = std::make_shared<const CosyVoice3TextEmbeddings>(*textEmbeddingsFile_);
        textFrontend_ = std::make_shared<const CosyVoice3TextFrontend>(std::move(tokenizer), std::move(embeddings));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2fs",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        logger_.info(std::string("CosyVoice3 text frontend ready in ") + seconds);
    }
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesizeFixture(const fs::path& url, const CosyVoice3ParityOptions& options) {
    std::shared_ptr<const CosyVoice3Synthesizer> synthesizer;
    {
        // The lock covers only the pointer copy. The copy keeps the synthesizer alive while the
        // long synthesis runs unlocked.
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw CosyVoice3Error::notInitialized();
    const auto fixture = CosyVoice3FrontendFixture::load(url);
    return synthesizer->synthesize(fixture, options.maxNewTokens, options.seed, options.replayDecodedTokens);
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesize(const std::string& text, const CosyVoice3PromptAssets& prompt,
                                                           const CosyVoice3SynthesisOptions& options, bool skipNormalization) {
    std::shared_ptr<const CosyVoice3Synthesizer> synthesizer;
    std::shared_ptr<const CosyVoice3TextFrontend> frontend;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        frontend = textFrontend_;
    }
    // A manager built without the front-end paths ends here even after initialize(), since its
    // front end stays null.
    if (!synthesizer || !frontend) throw CosyVoice3Error::notInitialized();
    // Text holding both "<|" and "|>" is taken to contain special tokens and is left as written,
    // because normalization could alter the markers that the tokenizer must match literally.
    const bool markup = text.find("<|") != std::string::npos && text.find("|>") != std::string::npos;
    std::string spoken = text;
    if (!skipNormalization && !markup && CosyVoice3ChineseNormalizer::containsChinese(text))
        spoken = CosyVoice3ChineseNormalizer::normalize(text);
    const auto assembled = frontend->assemble(prompt.promptText, spoken, prompt.promptSpeechIds);

    CosyVoice3FrontendFixture fixture;
    // The flat copy drops the array's strides, so the fixture holds plain rows of 896 values.
    fixture.lmInputEmbeds = checkLmInputEmbeds(*assembled.lmInputEmbeds, assembled.tPre);
    fixture.tPre = assembled.tPre;
    fixture.promptSpeechIds = prompt.promptSpeechIds;
    fixture.promptMel = prompt.promptMel;
    fixture.promptMelFrames = prompt.promptMelFrames;
    fixture.spkEmbedding = prompt.spkEmbedding;
    // Keeps the low 32 bits and reinterprets them as signed: 0xDEADBEEF becomes -559038737. The
    // synthesizer still receives the full 64-bit seed as its own argument.
    fixture.seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(options.seed & 0xFFFFFFFFu));
    // The last argument turns replay off, as this fixture carries no recorded tokens.
    return synthesizer->synthesize(fixture, options.maxNewTokens, options.seed, false);
}

std::map<std::string, std::int32_t> CosyVoice3TtsManager::loadSpecialTokens(const fs::path& url, const AppLogger& logger) {
    std::ifstream in(url, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read", url, std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const auto json = nlohmann::json::parse(buffer.str());
    const nlohmann::json* map = nullptr;
    // The nested object wins when present. If "special_tokens" exists but is not an object, the
    // top level is read instead.
    if (json.is_object() && json.contains("special_tokens") && json["special_tokens"].is_object())
        map = &json["special_tokens"];
    else if (json.is_object())
        map = &json;
    else
        throw CosyVoice3Error::invalidShape(std::string("special tokens file must be a JSON object, got ") + json.type_name());
    std::map<std::string, std::int32_t> tokens;
    for (const auto& [key, value] : map->items()) {
        if (!value.is_number()) continue;
        // Each kind of number goes through double, which holds every int32 exactly, so one range
        // test serves all three. Fractions are cut toward zero: 3.9 becomes 3.
        const double id = value.is_number_float() ? std::trunc(value.get<double>())
                          : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                       : static_cast<double>(value.get<std::int64_t>());
        // Written as a negated "inside" test so that a value that compares false with everything
        // is refused too. The cast below is only defined for values in range.
        if (!(id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max())) {
            logger.warning("Skipping special token " + key + ": id " + value.dump() + " does not fit 32 bits");
            continue;
        }
        tokens[key] = static_cast<std::int32_t>(id);
    }
    // A file with no usable entry is an error, so callers can rely on at least one token.
    if (tokens.empty()) throw CosyVoice3Error::invalidShape("special tokens file parsed to an empty map at " + url.string());
    return tokens;
}

std::vector<float> CosyVoice3TtsManager::checkLmInputEmbeds(const platform::MLMultiArray& array, int tPre) {
    // The exact shape match guarantees three dimensions, which makes the stride lookups at 1 and 2
    // below valid.
    const std::vector<std::int64_t> expected = {1, tPre, C::embedDim};
    if (array.dataType() != platform::MLMultiArrayDataType::float32 || array.shape() != expected)
        throw CosyVoice3Error::invalidShape("lmInputEmbeds expects [1, " + std::to_string(tPre) + ", 896] fp32, got shape=" +
                                            formatShape(array.shape()) + " dtype=" +
                                            std::to_string(static_cast<std::int32_t>(array.dataType())));
    std::vector<float> flat(static_cast<std::size_t>(tPre) * C::embedDim);
    const float* data = array.data<float>();
    const auto& s = array.strides();
    for (int r = 0; r < tPre; ++r) {
        float* row = flat.data() + static_cast<std::size_t>(r) * C::embedDim;
        // With adjacent values a whole row is copied at once. Rows may still lie further apart
        // than 896: with s[1] of 1024, row 2 starts at float 2048.
        if (s[2] == 1) {
            std::memcpy(row, data + r * s[1], C::embedDim * sizeof(float));
            continue;
        }
        for (int j = 0; j < C::embedDim; ++j) row[j] = data[r * s[1] + j * s[2]];
    }
    return flat;
}

} // namespace sonexa
