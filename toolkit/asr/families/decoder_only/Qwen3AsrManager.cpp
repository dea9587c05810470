/*
 * Turns audio samples or a ready mel spectrogram into text. The mel is cut into chunks for the
 * encoder, the resulting vectors replace placeholder rows in an embedded chat-style prompt, and
 * the decoder's token ids are turned back into text. Models must be loaded first. One mutex guards
 * them and is held for a whole transcription, so transcriptions on one manager run one after
 * another.
 */
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

#include <algorithm>
#include <chrono>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/families/decoder_only/DecoderOnlyLog.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "platform/foundation/Elapsed.h"

namespace sonexa {

namespace {

constexpr std::string_view kManagerCategory = "Qwen3AsrManager";

using platform::secondsSince;

// Wraps a language's own ids in a fixed sequence: five ids before them and two after. A language
// with one id gives 8 ids, one with two gives 9.
std::vector<int32_t> instruction(std::initializer_list<int32_t> own) {
    std::vector<int32_t> ids = {3246, 56541, 279, 7461, 311};
    ids.insert(ids.end(), own);
    ids.push_back(1467);
    ids.push_back(13);
    return ids;
}

} // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& directory, platform::MLComputeUnits computeUnits) {
    // Loading happens before the lock is taken, so a transcription can go on with the models
    // already held. If loading throws, those models stay in place.
    Qwen3AsrModels loaded = Qwen3AsrModels::load(directory, computeUnits);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
    }
    decoderonly::log(platform::LogLevel::info, kManagerCategory, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

bool Qwen3AsrManager::isLoaded() const {
    // Transcription holds the same mutex, so this call waits until a running one has finished.
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

// The table is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid. A language added to the enumeration needs an entry here too, or at()
// throws std::out_of_range.
const std::vector<int32_t>& Qwen3AsrManager::languagePromptTokens(Qwen3AsrConfig::Language language) {
    using L = Qwen3AsrConfig::Language;
    static const std::map<L, std::vector<int32_t>> table = {
        {L::english, instruction({6364})},      {L::chinese, instruction({8449})},
        {L::cantonese, instruction({56782, 26730})}, {L::japanese, instruction({11411})},
        {L::korean, instruction({15791})},      {L::french, instruction({8620})},
        {L::german, instruction({6581})},       {L::spanish, instruction({14610})},
        {L::portuguese, instruction({42322})},  {L::italian, instruction({15333})},
        {L::russian, instruction({10479})},     {L::arabic, instruction({17900})},
        {L::hindi, instruction({43083})},       {L::thai, instruction({40764})},
        {L::vietnamese, instruction({48416})},  {L::indonesian, instruction({66986})},
        {L::malay, instruction({80985})},       {L::turkish, instruction({38703})},
        {L::dutch, instruction({19227})},       {L::swedish, instruction({54259})},
        {L::danish, instruction({39093})},      {L::finnish, instruction({56391})},
        {L::polish, instruction({34827})},      {L::czech, instruction({51728})},
        {L::greek, instruction({18173})},       {L::hungarian, instruction({57751})},
        {L::romanian, instruction({56949})},    {L::persian, instruction({59181})},
        {L::filipino, instruction({66847})},    {L::macedonian, instruction({17067, 103881})},
    };
    return table.at(language);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                        int64_t maxNewTokens) {
    // Taken before the mel is computed, so the shared extractor is also used by one call at a
    // time.
    std::lock_guard lock(mutex_);
    const auto mel = melExtractor_.compute(samples);
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribeLocked(mel, language, maxNewTokens);
}

// Passes the language on as its English name, which transcribeLocked resolves back to the same
// value. It takes no lock itself because transcribe does.
std::string Qwen3AsrManager::transcribeWithLanguage(const std::vector<float>& samples,
                                                    std::optional<Qwen3AsrConfig::Language> language,
                                                    int64_t maxNewTokens) {
    std::optional<std::string> text;
    if (language) text = std::string(Qwen3AsrConfig::displayName(*language));
    return transcribe(samples, text, maxNewTokens);
}

// Skips mel extraction and its check for audio that is too short. An empty mel goes through and
// gives a prompt with no audio placeholders.
std::string Qwen3AsrManager::transcribeMelFeatures(const std::vector<std::vector<float>>& mel,
                                                   const std::optional<std::string>& language, int64_t maxNewTokens) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(mel, language, maxNewTokens);
}

// The caller must hold mutex_. That keeps loadModels from replacing the models while the reference
// below is in use.
std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& mel,
                                              const std::optional<std::string>& languageText, int64_t maxNewTokens) {
    if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
    // The encoder reads rows 0 ... 127 of every chunk; fewer rows would be read past their end.
    if (!mel.empty() && mel.size() < static_cast<std::size_t>(Qwen3AsrConfig::numMelBins))
        throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(mel.size()) + " rows, expected " +
                                              std::to_string(Qwen3AsrConfig::numMelBins));
    const Qwen3AsrModels& models = *models_;
    const auto totalStart = std::chrono::steady_clock::now();

    std::optional<Qwen3AsrConfig::Language> language;
    if (languageText) {
        language = Qwen3AsrConfig::fromString(*languageText);
        // An unrecognised language is logged but does not fail the call: the optional stays empty
        // and the prompt simply carries no language instruction.
        if (!language)
            decoderonly::log(platform::LogLevel::error, kManagerCategory,
                             decoderonly::format("Unknown language '%s', using automatic detection",
                                                 languageText->c_str()));
    }

    auto start = std::chrono::steady_clock::now();
    // The encoder has to run before the prompt is built, because the number of vectors it returns
    // sets the number of placeholders.
    const auto audioVectors = encodeAudio(mel, *models.audioEncoder);
    const double audioSeconds = secondsSince(start);

    const auto promptIds = buildPromptTokens(static_cast<int64_t>(audioVectors.size()), language);
    start = std::chrono::steady_clock::now();
    const auto embeddings = buildPromptEmbeddings(promptIds, audioVectors, *models.embeddingWeights);
    const double embedSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    const auto generated = generate(embeddings, static_cast<int64_t>(promptIds.size()), maxNewTokens,
                                    *models.decoderStateful, *models.embeddingWeights);
    const double generateSeconds = secondsSince(start);

    std::string text = decodeTokens(generated, models.vocabulary);
    decoderonly::log(platform::LogLevel::debug, kManagerCategory,
                     decoderonly::format("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld",
                                         audioSeconds, embedSeconds, generateSeconds, secondsSince(totalStart),
                                         static_cast<long>(promptIds.size()), static_cast<long>(generated.size())));
    return text;
}

// Copies one chunk into a 128 x 100 array with each bin's frames side by side, so bin 2, frame 5
// lands at 2 * 100 + 5 = 205. A short last chunk leaves the remaining frames unwritten, as does a
// row shorter than the first.
std::shared_ptr<platform::MLMultiArray> Qwen3AsrManager::makeMelInput(const std::vector<std::vector<float>>& mel,
                                                                      std::size_t start, std::size_t count) {
    const auto bins = static_cast<std::size_t>(Qwen3AsrConfig::numMelBins);
    const auto frames = static_cast<std::size_t>(Qwen3AsrConfig::melFramesPerChunk);
    auto input = std::make_shared<platform::MLMultiArray>(
        std::vector<int64_t>{1, Qwen3AsrConfig::numMelBins, Qwen3AsrConfig::melFramesPerChunk},
        platform::MLMultiArrayDataType::float32);
    float* data = input->data<float>();
    for (std::size_t m = 0; m < bins && m < mel.size(); ++m) {
        const auto& row = mel[m];
        for (std::size_t j = 0; j < count && j < frames && start + j < row.size(); ++j)
            data[m * frames + j] = row[start + j];
    }
    return input;
}

// Runs the encoder on chunks of 100 frames and joins the kept vectors in time order. The first
// row's length sets the frame count. For 250 frames the chunks are 100, 100 and 50, giving 13 + 13
// + 7 = 33 vectors.
std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(const std::vector<std::vector<float>>& mel,
                                                             const platform::MLModel& encoder) {
    std::vector<std::vector<float>> vectors;
    if (mel.empty() || mel.front().empty()) return vectors;
    const std::size_t frames = mel.front().size();
    const auto chunk = static_cast<std::size_t>(Qwen3AsrConfig::melFramesPerChunk);
    const auto width = static_cast<std::size_t>(Qwen3AsrConfig::encoderOutputSize);
    for (std::size_t start = 0; start < frames; start += chunk) {
        const std::size_t count = std::min(frames, start + chunk) - start;
        const platform::MLDictionaryFeatureProvider input(
            std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{{"mel_input", makeMelInput(mel, start, count)}});
        const auto output = encoder.prediction(input);
        const auto value = output->featureValue("audio_features");
        if (!value || !value->multiArrayValue()) throw Qwen3AsrError::encoderFailed("No audio_features output");
        const platform::MLMultiArray& features = *value->multiArrayValue();
        // The input always has 100 frames, so a short chunk's output also covers its unfilled
        // tail. Only one vector per 8 real frames is kept, rounded up: 50 frames give (50 + 7) / 8
        // = 7, and a single frame still gives 1.
        const std::size_t kept = count == chunk ? static_cast<std::size_t>(Qwen3AsrConfig::featuresPerChunk)
                                                : (count + static_cast<std::size_t>(Qwen3AsrConfig::encoderDownsampling) - 1) /
                                                      static_cast<std::size_t>(Qwen3AsrConfig::encoderDownsampling);
        // Guards the pointer reads below; the output may hold more values than are kept, but not
        // fewer.
        if (static_cast<std::size_t>(features.count()) < kept * width)
            throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(features.count()) +
                                               " values, expected at least " + std::to_string(kept * width));
        // Decides between copying whole rows from memory and reading each value by its flat index,
        // which also handles other number types and strided layouts.
        const bool dense = features.dataType() == platform::MLMultiArrayDataType::float32 && features.isContiguous();
        for (std::size_t i = 0; i < kept; ++i) {
            std::vector<float> vector(width);
            if (dense) {
                const float* source = features.data<float>() + i * width;
                std::copy(source, source + width, vector.begin());
            } else {
                for (std::size_t k = 0; k < width; ++k)
                    vector[k] = static_cast<float>(features.value(static_cast<int64_t>(i * width + k)));
            }
            vectors.push_back(std::move(vector));
        }
    }
    return vectors;
}

// Lays out a system turn, a user turn holding the audio placeholders and the opening of an
// assistant turn for the decoder to continue. Without a language there are 15 fixed ids; English
// adds 8. Since generate accepts at most 511 positions, a prompt without a language has room for
// 496 audio vectors.
std::vector<int32_t> Qwen3AsrManager::buildPromptTokens(int64_t audioVectorCount,
                                                        std::optional<Qwen3AsrConfig::Language> language) {
    using namespace Qwen3AsrConfig;
    std::vector<int32_t> ids = {int32_t(imStartTokenId), int32_t(systemTokenId), int32_t(newlineTokenId)};
    if (language) {
        const auto& own = languagePromptTokens(*language);
        ids.insert(ids.end(), own.begin(), own.end());
    }
    for (int64_t id : {imEndTokenId, newlineTokenId, imStartTokenId, userTokenId, newlineTokenId, audioStartTokenId})
        ids.push_back(int32_t(id));
    // One placeholder per audio vector. Clamping at zero matters because a negative count cast to
    // std::size_t would become enormous.
    ids.insert(ids.end(), static_cast<std::size_t>(std::max<int64_t>(audioVectorCount, 0)), int32_t(audioTokenId));
    for (int64_t id : {audioEndTokenId, imEndTokenId, newlineTokenId, imStartTokenId, assistantTokenId, newlineTokenId})
        ids.push_back(int32_t(id));
    return ids;
}

// Looks up a row for every id, then overwrites the placeholder rows with the audio vectors in
// order. Both kinds of row are 1024 wide, so they can share one prompt.
std::vector<std::vector<float>> Qwen3AsrManager::buildPromptEmbeddings(const std::vector<int32_t>& promptIds,
                                                                       const std::vector<std::vector<float>>& audioVectors,
                                                                       const EmbeddingWeights& weights) {
    auto rows = weights.embeddings(promptIds);
    std::size_t next = 0;
    // If the counts differ, surplus vectors are dropped and surplus placeholders keep their table
    // row. In transcribeLocked they match, because the prompt is built from the number of vectors.
    for (std::size_t i = 0; i < promptIds.size(); ++i)
        if (promptIds[i] == Qwen3AsrConfig::audioTokenId && next < audioVectors.size()) rows[i] = audioVectors[next++];
    return rows;
}

} // namespace sonexa
