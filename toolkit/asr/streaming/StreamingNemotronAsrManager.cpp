/*
 * Turns a stream of audio into text by cutting it into fixed-size chunks and running each through
 * four models: preprocessor, encoder, decoder and joint. Models must be loaded before processing,
 * and the metadata read at load time sets the chunk length and the array shapes. Audio gathers in
 * audioBuffer_, runChunkLoop() takes whole chunks from it, and finish() pads and runs the rest.
 * Between chunks processChunk() carries over the encoder caches, the last mel frames, the decoder
 * state and the last token, so chunks must run in order. reset() clears that state for a new
 * stream.
 */
#include "toolkit/asr/streaming/StreamingNemotronAsrManager.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/streaming/EncoderCacheManager.h"
#include "toolkit/asr/streaming/StreamingAsrUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// A missing output comes back as nullptr instead of an error, leaving each caller to decide
// whether it can go on without it.
std::shared_ptr<MLMultiArray> nemotronOptionalArray(const platform::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Only element 0 is written, so the shape must describe exactly one element, such as {1} for a
// length or {1, 1} for a token.
std::shared_ptr<MLMultiArray> scalarInt(std::int64_t value, std::vector<std::int64_t> shape = {1}) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

// Time step `t` of a [1, width, time] array as a new float32 [1, width, 1] array.
std::shared_ptr<MLMultiArray> column(const MLMultiArray& source, std::int64_t t) {
    // The source must have three dimensions; processChunk() checks this for the encoder and
    // decoder outputs before it calls here.
    const std::int64_t width = source.shape()[1];
    auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, width, 1}, MLMultiArrayDataType::float32);
    float* target = out->data<float>();
    for (std::int64_t i = 0; i < width; ++i) target[i] = static_cast<float>(source.value({0, i, t}));
    return out;
}

// A number written with a fraction, such as 1120.0, parses as floating point and is refused here,
// so its field keeps the default.
bool isInteger(const nlohmann::json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

void readInteger(const nlohmann::json& json, const char* key, std::int64_t& field) {
    const auto found = json.find(key);
    if (found != json.end() && isInteger(*found)) field = found->get<std::int64_t>();
}

void readShape(const nlohmann::json& json, const char* key, std::vector<std::int64_t>& field) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_array()) return;
    // The list is gathered apart from the field, so that one bad element leaves the whole default
    // in place and not a half-read shape. An empty array does replace the default, and fromJSON()
    // then rejects it.
    std::vector<std::int64_t> shape;
    for (const auto& element : *found) {
        if (!isInteger(element)) return;
        shape.push_back(element.get<std::int64_t>());
    }
    field = std::move(shape);
}

} // namespace

std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds) {
    // Only exact lengths match: 560 gives ms560, 500 gives nullopt.
    for (auto size : {NemotronChunkSize::ms1120, NemotronChunkSize::ms560, NemotronChunkSize::ms160, NemotronChunkSize::ms80})
        if (static_cast<int>(size) == milliseconds) return size;
    return std::nullopt;
}

std::string folderName(NemotronChunkSize chunkSize) {
    // downloadAndLoadModels() does not use this name for its folder; it takes the one from
    // Repo::folderName().
    return "nemotron_coreml_" + std::to_string(static_cast<int>(chunkSize)) + "ms";
}

Repo repo(NemotronChunkSize chunkSize) {
    switch (chunkSize) {
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    case NemotronChunkSize::ms160: return Repo::nemotronStreaming160;
    case NemotronChunkSize::ms80: return Repo::nemotronStreaming80;
    }
    // Reached only when an integer outside the enumerators was cast to the enum; 1120 ms is also
    // the size used when none was requested.
    return Repo::nemotronStreaming1120;
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataFile) {
    std::ifstream stream(metadataFile, std::ios::binary);
    // Whatever keeps the file from opening is reported as no_such_file_or_directory.
    if (!stream)
        throw std::filesystem::filesystem_error("cannot read the model metadata", metadataFile,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return fromJSON(platform::boundedjson::parse(text));
}

NemotronStreamingConfig NemotronStreamingConfig::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    // Starts from the defaults, so the checks below test the mix of defaults and values read. A
    // file that sets only total_mel_frames to 9 fails, because pre_encode_cache is still 9 and no
    // room is left for new frames.
    NemotronStreamingConfig config;
    readInteger(json, "sample_rate", config.sampleRate);
    readInteger(json, "mel_features", config.melFeatures);
    readInteger(json, "chunk_mel_frames", config.chunkMelFrames);
    readInteger(json, "chunk_ms", config.chunkMs);
    readInteger(json, "pre_encode_cache", config.preEncodeCache);
    readInteger(json, "total_mel_frames", config.totalMelFrames);
    readInteger(json, "vocab_size", config.vocabSize);
    readInteger(json, "blank_idx", config.blankIdx);
    readInteger(json, "encoder_dim", config.encoderDim);
    readInteger(json, "decoder_hidden", config.decoderHidden);
    readInteger(json, "decoder_layers", config.decoderLayers);
    readShape(json, "cache_channel_shape", config.cacheChannelShape);
    readShape(json, "cache_time_shape", config.cacheTimeShape);
    // A zero-length chunk would never leave the buffer, and negative sizes cannot be allocated.
    auto positiveShape = [](const std::vector<std::int64_t>& shape) {
        return !shape.empty() && std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d > 0; });
    };
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    // The upper limit on chunkMelFrames is 2147483647 / 160 = 13421772, which keeps chunkSamples()
    // within the int32 passed to the preprocessor as audio_length. blankIdx is limited because it
    // is stored in the int32 lastToken_. totalMelFrames must exceed preEncodeCache so that the
    // encoder input has at least one column for the current chunk; the defaults leave 121 - 9 =
    // 112.
    if (config.melFeatures < 1 || config.chunkMelFrames < 1 || config.chunkMelFrames > int32Max / 160 ||
        config.preEncodeCache < 0 || config.totalMelFrames <= config.preEncodeCache || config.decoderLayers < 1 ||
        config.decoderHidden < 1 || config.blankIdx < 0 || config.blankIdx > int32Max ||
        !positiveShape(config.cacheChannelShape) || !positiveShape(config.cacheTimeShape))
        throw ASRError::processingFailed("Invalid metadata.json format");
    return config;
}

StreamingNemotronAsrManager::StreamingNemotronAsrManager(platform::MLModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), mlConfiguration_(configuration) {}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    // The length comes from config_, not from the requested size, so an engine asked for 560 ms
    // shows 1120 ms until its metadata has been loaded.
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& modelFolder) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron CoreML models from " + modelFolder.string() + "...");
    // The metadata is read before anything else because resetStates() below sizes its arrays from
    // config_. Without a metadata file, config_ stays as it is.
    if (std::filesystem::exists(modelFolder / ModelNames::NemotronStreaming::metadata)) {
        config_ = NemotronStreamingConfig::fromFile(modelFolder / ModelNames::NemotronStreaming::metadata);
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }
    preprocessor_ = platform::MLModel::load(modelFolder / ModelNames::NemotronStreaming::preprocessorFile, mlConfiguration_);
    encoder_ = platform::MLModel::load(modelFolder / ModelNames::NemotronStreaming::encoderInt8File, mlConfiguration_);
    decoder_ = platform::MLModel::load(modelFolder / ModelNames::NemotronStreaming::decoderFile, mlConfiguration_);
    joint_ = platform::MLModel::load(modelFolder / ModelNames::NemotronStreaming::jointFile, mlConfiguration_);
    tokenizer_ = std::make_shared<const Tokenizer>(modelFolder / ModelNames::NemotronStreaming::tokenizer);
    // Gives the new models state arrays of the right shape. Buffered audio is left alone, so
    // samples appended before loading are still transcribed afterwards.
    resetStates();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::downloadAndLoadModels(const std::optional<std::filesystem::path>& directory,
                                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                                        const DownloadUtils::ProgressHandler& progress) {
    // The lock is held through the download and the load, so other locking calls wait until both
    // are done. loadModels() takes it again, which works because the mutex is recursive.
    std::lock_guard lock(mutex_);
    // A configuration given here replaces the stored one, and so also applies to later loads that
    // pass none.
    if (configuration) mlConfiguration_ = *configuration;
    const std::filesystem::path base =
        directory ? *directory : MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models";
    const Repo variant = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms1120));
    const std::filesystem::path modelFolder = base / variant.folderName();
    if (std::filesystem::exists(modelFolder / ModelNames::NemotronStreaming::encoderInt8File)) {
        logger_.info("Using cached Nemotron models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        // The download is given the base folder, while the load below reads from the repository's
        // own folder beneath it.
        DownloadUtils::downloadRepo(variant, base, std::nullopt, progress);
    }
    loadModels(modelFolder);
}

void StreamingNemotronAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    // Replaces the encoder and decoder state but leaves audioBuffer_, the accumulated tokens and
    // the chunk count untouched; reset() clears those as well.
    std::tie(cacheChannel_, cacheTime_, cacheLen_) =
        EncoderCacheManager::makeCaches(config_.cacheChannelShape, config_.cacheTimeShape, {1});
    // With no mel cache, the next chunk is treated as the first of a stream: buildEncoderMel()
    // leaves the columns before it at zero.
    melCache_.reset();
    hState_ = EncoderCacheManager::makeZeroedArray({config_.decoderLayers, 1, config_.decoderHidden},
                                                   MLMultiArrayDataType::float32);
    cState_ = EncoderCacheManager::makeZeroedArray({config_.decoderLayers, 1, config_.decoderHidden},
                                                   MLMultiArrayDataType::float32);
    // Blank serves as the start token, since nothing has been emitted yet. The cast loses nothing,
    // as fromJSON() keeps blankIdx within int32.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    processedChunks_ = 0;
    // An error while the state arrays are being made is logged and not passed on to the caller.
    // The models, config_ and the callback survive a reset.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    // This has to come before the releases below: reset() calls resetStates(), which makes new
    // state arrays, and run last it would leave them allocated.
    reset();
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    // Needs no loaded models; the samples wait in audioBuffer_ until a processing call takes them.
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void StreamingNemotronAsrManager::requireModels() const {
    // The tokenizer is not part of this check, because chunks can be decoded to token ids without
    // it. finish(), which must return text, tests for it separately.
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

std::string StreamingNemotronAsrManager::processAudio(const platform::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    // Checked before the audio is appended, so a call refused for lack of models leaves the buffer
    // unchanged.
    requireModels();
    appendAudio(buffer);
    runChunkLoop();
    // The result is always empty; text is obtained from the partial callback, currentTranscript()
    // or finish().
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    requireModels();
    runChunkLoop();
}

void StreamingNemotronAsrManager::runChunkLoop() {
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    // With the defaults a chunk is 112 * 160 = 17920 samples. A buffer of 40000 samples therefore
    // gives two chunks and keeps 4160 samples for the next call.
    while (audioBuffer_.size() >= chunkSamples) {
        processChunk(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples)));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
}

std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    requireModels();
    // Whole chunks first, so that nothing beyond the padded last chunk is dropped unheard.
    runChunkLoop();
    // At this point less than one chunk is left in the buffer. The final chunk takes the same path
    // as the others, so it can also trigger the partial callback.
    StreamingAsrUtils::flushFinalChunk(audioBuffer_, config_.chunkSamples(),
                                       [this](const std::vector<float>& chunk) { processChunk(chunk); });
    // The text must be taken before the ids are cleared. The encoder caches, decoder state and
    // last token are kept here, so an unrelated recording needs reset() first.
    std::string text = currentTranscript();
    accumulatedTokenIds_.clear();
    return text;
}

std::string StreamingNemotronAsrManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    // Decodes the full id list on each call, and gives an empty string while no tokenizer is
    // loaded.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::buildEncoderMel(const MLMultiArray* melCache,
                                                                           const MLMultiArray& mel,
                                                                           const NemotronStreamingConfig& config) {
    auto input = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config.melFeatures, config.totalMelFrames},
                                                MLMultiArrayDataType::float32);
    float* target = input->data<float>();
    const auto bands = config.melFeatures;
    const auto total = config.totalMelFrames;
    // Writes straight into a band-by-time layout, in which each band takes up `total` consecutive
    // floats. With the defaults, frame 0 of the chunk in band 2 lands at 2 * 121 + 9 + 0 = 251.
    // Bands that the source lacks stay zero.
    auto copyFrames = [&](const MLMultiArray& source, std::int64_t from, std::int64_t count, std::int64_t at) {
        const std::int64_t sourceBands = std::min(bands, source.shape()[1]);
        for (std::int64_t b = 0; b < sourceBands; ++b)
            for (std::int64_t t = 0; t < count; ++t)
                target[b * total + at + t] = static_cast<float>(source.value({0, b, from + t}));
    };
    if (melCache) copyFrames(*melCache, 0, std::min(melCache->shape()[2], total), 0);
    const std::int64_t chunkFrames = mel.shape()[2];
    // The limit stops a chunk from writing past its band: with 121 columns and 9 carried ones, at
    // most 112 frames fit and a 113th would be left out. A shorter chunk leaves zeros at the end.
    copyFrames(mel, 0, std::min(total - config.preEncodeCache, chunkFrames), config.preEncodeCache);
    return input;
}

void StreamingNemotronAsrManager::processChunk(const std::vector<float>& chunk) {
    std::lock_guard lock(mutex_);
    // The state arrays are checked along with the models because this method is public and can be
    // reached without requireModels().
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !hState_ || !cState_)
        throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(chunk.size());
    auto audio = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio->data<float>());
    const auto preprocessed = preprocessor_->prediction(
        platform::MLDictionaryFeatureProvider(Arrays{{"audio", audio}, {"audio_length", scalarInt(n)}}));
    const auto mel = nemotronOptionalArray(*preprocessed, "mel");
    if (!mel || mel->shape().size() != 3) throw ASRError::processingFailed("Preprocessor failed to produce mel output");

    const auto encoderMel = buildEncoderMel(melCache_.get(), *mel, config_);
    // mel_length is the full width for every chunk, so zero columns, such as those ahead of the
    // first chunk, count as input too.
    const auto encoded = encoder_->prediction(platform::MLDictionaryFeatureProvider(
        Arrays{{"mel", encoderMel},
               {"mel_length", scalarInt(config_.totalMelFrames)},
               {"cache_channel", cacheChannel_},
               {"cache_time", cacheTime_},
               {"cache_len", cacheLen_}}));
    // The new caches are only held here and are stored after decoding, so an error further down
    // leaves the old ones in place.
    const auto [newChannel, newTime, newLength] =
        EncoderCacheManager::extractCaches(*encoded, "cache_channel_out", "cache_time_out", "cache_len_out");
    const auto frames = nemotronOptionalArray(*encoded, "encoded");
    if (!frames || frames->shape().size() != 3) throw ASRError::processingFailed("Encoder failed to produce output");

    const std::int64_t chunkFrames = mel->shape()[2];
    // Keeps the end of this chunk as left context for the next one. With 112 frames and a cache of
    // 9, frames 103 to 111 become columns 0 to 8; a chunk with fewer than 9 frames is kept whole.
    const std::int64_t kept = std::min(chunkFrames, config_.preEncodeCache);
    auto nextMelCache = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, config_.melFeatures, kept},
                                                       MLMultiArrayDataType::float32);
    for (std::int64_t b = 0; b < std::min(config_.melFeatures, mel->shape()[1]); ++b)
        for (std::int64_t t = 0; t < kept; ++t)
            nextMelCache->setValue({0, b, t}, mel->value({0, b, chunkFrames - kept + t}));

    // Greedy decode on working copies; nothing is kept unless every step succeeds.
    auto h = hState_;
    auto c = cState_;
    std::int32_t token = lastToken_;
    std::vector<std::int64_t> emitted;
    const std::int64_t frameCount = frames->shape()[2];
    for (std::int64_t t = 0; t < frameCount; ++t) {
        const auto frame = column(*frames, t);
        // One frame may yield several tokens: the loop stays on it until blank wins or ten tokens
        // have been emitted. The cap guarantees an end even if the joint model never picks blank.
        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            const auto decoded = decoder_->prediction(platform::MLDictionaryFeatureProvider(
                Arrays{{"token", scalarInt(token, {1, 1})}, {"token_length", scalarInt(1)}, {"h_in", h}, {"c_in", c}}));
            const auto decoderOut = nemotronOptionalArray(*decoded, "decoder_out");
            const auto hOut = nemotronOptionalArray(*decoded, "h_out");
            const auto cOut = nemotronOptionalArray(*decoded, "c_out");
            if (!decoderOut || !hOut || !cOut || decoderOut->shape().size() != 3)
                throw ASRError::processingFailed("Decoder failed");
            // Pairs one encoder frame with the first time step of the decoder output, so the flat
            // index into the logits can be used as the token id.
            const auto joint = joint_->prediction(
                platform::MLDictionaryFeatureProvider(Arrays{{"encoder", frame}, {"decoder", column(*decoderOut, 0)}}));
            const auto logits = nemotronOptionalArray(*joint, "logits");
            if (!logits) throw ASRError::processingFailed("Joint failed");
            std::int64_t best = 0;
            double bestValue = -std::numeric_limits<double>::infinity();
            for (std::int64_t i = 0; i < logits->count(); ++i)
                if (const double value = logits->value(i); value > bestValue) {
                    bestValue = value;
                    best = i;
                }
            // Blank moves on to the next frame without touching h, c or token, so the decoder
            // advances only on emitted tokens.
            if (best == config_.blankIdx) break;
            emitted.push_back(best);
            h = hOut;
            c = cOut;
            token = static_cast<std::int32_t>(best);
            ++symbols;
        }
    }

    // An encoder that does not return a cache output leaves the previous array in use.
    if (newChannel) cacheChannel_ = newChannel;
    if (newTime) cacheTime_ = newTime;
    if (newLength) cacheLen_ = newLength;
    melCache_ = nextMelCache;
    hState_ = h;
    cState_ = c;
    lastToken_ = token;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.begin(), emitted.end());
    // Passes the whole transcript so far, not just the new part, and only when this chunk added
    // tokens. The callback may call back into this object on the same thread because the mutex is
    // recursive, but it must not wait for another thread that needs the lock.
    if (!emitted.empty() && partialCallback_ && tokenizer_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    // Counted after the callback, so processedChunks() read from inside it does not include the
    // current chunk. A padded final chunk counts like any other.
    ++processedChunks_;
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

platform::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

std::int64_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    // Counts the samples still waiting; after a successful processing call this is less than one
    // chunk.
    return static_cast<std::int64_t>(audioBuffer_.size());
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    // Goes back to 0 in reset(), but not in finish().
    return processedChunks_;
}

std::vector<std::int64_t> StreamingNemotronAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    // Empty again after finish(), which clears the ids once it has their text.
    return accumulatedTokenIds_;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::melCache() const {
    std::lock_guard lock(mutex_);
    // Null until a chunk has succeeded since the last reset. Each chunk stores a new array, so a
    // pointer obtained earlier keeps showing the older frames.
    return melCache_;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::cacheLen() const {
    std::lock_guard lock(mutex_);
    // Null until resetStates() has run, which loading does, and again after cleanup().
    return cacheLen_;
}

std::int32_t StreamingNemotronAsrManager::lastToken() const {
    std::lock_guard lock(mutex_);
    // Equals the blank index after a state reset, until the first token is emitted; finish()
    // leaves it unchanged.
    return lastToken_;
}

} // namespace sonexa
