/*
 * Loads an LS-EEND Core ML model with its metadata and runs it one frame at a time. The
 * constructor decodes and checks the metadata first, because the front end and the input arrays
 * take their sizes from it, and then finds or creates a compiled model in the cache. Each step
 * takes the recurrent state from the caller and returns a new one, which the caller passes to the
 * next step. The input arrays for frame, ingest and decode belong to the helper and are
 * overwritten by each step, so steps on one helper must not overlap.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDInferenceHelper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/ml/ANEMemoryUtils.h"

namespace sonexa {

namespace fs = std::filesystem;
using platform::MLMultiArrayDataType;

namespace {

// The order is a contract with step(), which assigns the outputs to the state fields by position.
const char* const stateNames[6] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache", "dec_ret_kv", "dec_ret_scale",
                                   "top_buffer"};

std::string readWhole(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw fs::filesystem_error("cannot read metadata", file, std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The platform's file-type names, as the fingerprint writes them.
std::string fileTypeName(mode_t mode) {
    // Types without a test here, such as a FIFO, end up as unknown.
    if (S_ISDIR(mode)) return "NSFileTypeDirectory";
    if (S_ISREG(mode)) return "NSFileTypeRegular";
    if (S_ISLNK(mode)) return "NSFileTypeSymbolicLink";
    if (S_ISSOCK(mode)) return "NSFileTypeSocket";
    if (S_ISCHR(mode)) return "NSFileTypeCharacterSpecial";
    if (S_ISBLK(mode)) return "NSFileTypeBlockSpecial";
    return "NSFileTypeUnknown";
}

struct stat attributesOf(const fs::path& path) {
    struct stat info {};
    // lstat describes a symbolic link itself, not its target, which is what lets fileTypeName
    // report links.
    if (::lstat(path.c_str(), &info) != 0)
        throw fs::filesystem_error("cannot read attributes", path, std::error_code(errno, std::generic_category()));
    return info;
}

// "name|type|size|seconds since 2001-01-01\n"
std::string entryLine(const std::string& name, const struct stat& info) {
    // Seconds from 1970-01-01 to 2001-01-01 UTC, so a Unix time of 978307201.5 is written as 1.5.
    constexpr double referenceOffset = 978307200.0;
    const double seconds = double(info.st_mtim.tv_sec) - referenceOffset + double(info.st_mtim.tv_nsec) / 1e9;
    // This text is hashed into the cache name, so any change to its form makes existing entries
    // unreachable and models compile again.
    return name + "|" + fileTypeName(info.st_mode) + "|" + std::to_string(std::uint64_t(info.st_size)) + "|" +
           shortestDecimal(seconds) + "\n";
}

std::shared_ptr<platform::MLMultiArray> alignedCopy(const platform::MLMultiArray& source,
                                                    const ANEMemoryOptimizer& optimizer) {
    auto copy = optimizer.createAlignedArray(source.shape(), MLMultiArrayDataType::float32);
    ANEMemoryUtils::copyArray(source, *copy);
    return copy;
}

} // namespace

// Gives a state with its own six arrays, so one stream can branch from another without sharing
// memory. All six fields must be set, since their shapes are read without a null check.
LSEENDModelState LSEENDModelState::copy() const {
    LSEENDModelState out;
    auto one = [](const std::shared_ptr<platform::MLMultiArray>& source) {
        auto copy = ANEMemoryUtils::createAlignedArray(source->shape(), MLMultiArrayDataType::float32, false);
        ANEMemoryUtils::copyArray(*source, *copy);
        return copy;
    };
    out.encRetKv = one(encRetKv);
    out.encRetScale = one(encRetScale);
    out.encConvCache = one(encConvCache);
    out.decRetKv = one(decRetKv);
    out.decRetScale = one(decRetScale);
    out.topBuffer = one(topBuffer);
    return out;
}

LSEENDInferenceHelper::LSEENDInferenceHelper(LSEENDModelDescriptor descriptor, platform::MLComputeUnits computeUnits)
    : descriptor_(std::move(descriptor)), computeUnits_(computeUnits),
      metadata_(LSEENDModelMetadata::decode(readWhole(descriptor_.metadataURL))), featureConfig_(metadata_) {
    // Sizes that do not fit together would make the extractors and the step read out of bounds.
    if (auto fault = metadata_.inconsistency()) throw LSEENDError(LSEENDError::Kind::invalidMetadata, *fault);
    targetSampleRate_ = metadata_.resolvedSampleRate();
    modelFrameHz_ = metadata_.frameHz;
    streamingLatencySeconds_ = metadata_.streamingLatencySeconds();
    decodeMaxSpeakers_ = metadata_.maxNspks;
    melSpectrogram_ = featureConfig_.makeMelSpectrogram();

    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    model_ = platform::MLModel::load(compiledModelURL(descriptor_.modelURL), configuration);

    // Shares melSpectrogram_, whose buffers each extraction overwrites, so an offline extraction
    // must not overlap another use of that front end.
    offlineFeatureExtractor_ = std::make_shared<LSEENDOfflineFeatureExtractor>(metadata_, melSpectrogram_);
    memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    // Allocated once and refilled by each step instead of being created per frame.
    frameArray_ = memoryOptimizer_->createAlignedArray({1, 1, metadata_.inputDim}, MLMultiArrayDataType::float32);
    ingestArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::float32);
    decodeArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::float32);
    logger_.info("Loaded LS-EEND variant " + ModelNames::LSEEND::rawValue(descriptor_.variant) + " @ " +
                 descriptor_.modelURL.string());
}

fs::path LSEENDInferenceHelper::compiledModelCacheFolder() {
    fs::path caches;
    // A relative XDG_CACHE_HOME is ignored; the fallbacks are .cache under HOME and then the
    // temporary folder.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && fs::path(xdg).is_absolute())
        caches = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        caches = fs::path(home) / ".cache";
    else
        caches = fs::temp_directory_path();
    return caches / "LS-EENDCompiledModels";
}

fs::path LSEENDInferenceHelper::compiledModelURL(const fs::path& model) {
    // An already compiled model is used in place and never enters the cache.
    if (model.extension() == ".mlmodelc") return model;
    const fs::path cache = compiledModelCacheFolder();
    fs::create_directories(cache);
    // The fingerprint in the name gives a changed model a new entry instead of the old compiled
    // result.
    const fs::path destination = cache / (model.stem().string() + "-" + modelFingerprint(model) + ".mlmodelc");
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) return destination;
    const fs::path compiled = platform::MLModel::compileModel(model);
    try {
        fs::copy(compiled, destination, fs::copy_options::recursive);
    } catch (...) {
        // Removes the compiled model's whole parent folder. The error_code overload keeps a failed
        // cleanup from replacing the copy's own exception.
        fs::remove_all(compiled.parent_path(), error);
        throw;
    }
    fs::remove_all(compiled.parent_path(), error);
    return destination;
}

// Hashes names, types, sizes and modification times, not file contents, so rewriting a file with
// the same bytes still changes the result through its time.
std::string LSEENDInferenceHelper::modelFingerprint(const fs::path& model) {
    fs::path root = model.lexically_normal();
    // A path with a trailing slash has an empty filename; stepping to the parent turns
    // "a/b.mlpackage/" into "a/b.mlpackage".
    if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
    const struct stat rootInfo = attributesOf(root);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    auto feed = [&](const std::string& line) { EVP_DigestUpdate(context.get(), line.data(), line.size()); };

    if (!S_ISDIR(rootInfo.st_mode)) {
        feed(entryLine(root.filename().string(), rootInfo));
    } else {
        const std::string prefix = root.string() + "/";
        std::vector<std::string> relatives;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().starts_with(".")) {
                // Skipping a hidden folder's own entry is not enough, as the iterator would still
                // descend into it.
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            std::string relative = it->path().string();
            // Makes the path relative, so the model's location does not affect the hash of a
            // package: "/m/x.mlpackage/Data/w" becomes "Data/w" when the root is "/m/x.mlpackage".
            for (std::size_t at; (at = relative.find(prefix)) != std::string::npos;) relative.erase(at, prefix.size());
            relatives.push_back(relative);
        }
        // Directory iteration has no guaranteed order, and the hash depends on the order of the
        // lines.
        std::sort(relatives.begin(), relatives.end());
        for (const auto& relative : relatives) feed(entryLine(relative, attributesOf(root / relative)));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    // Keeps the first 8 of the 32 digest bytes, which gives 16 hex digits.
    for (int i = 0; i < 8; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Each call allocates its own arrays with the shapes from the metadata, so separate streams never
// share state.
LSEENDModelState LSEENDInferenceHelper::makeInitialState() const {
    const auto& shapes = metadata_.stateShapes;
    auto zero = [&](const std::vector<std::int64_t>& shape) {
        return memoryOptimizer_->createAlignedArray(shape, MLMultiArrayDataType::float32);
    };
    LSEENDModelState state;
    state.encRetKv = zero(shapes.encRetKv);
    state.encRetScale = zero(shapes.encRetScale);
    state.encConvCache = zero(shapes.encConvCache);
    state.decRetKv = zero(shapes.decRetKv);
    state.decRetScale = zero(shapes.decRetScale);
    state.topBuffer = zero(shapes.topBuffer);
    return state;
}

// Runs one prediction. The given state serves only as input, so if the step throws, the caller
// still holds the state from before it.
LSEENDInferenceHelper::StepResult LSEENDInferenceHelper::step(std::span<const float> frame,
                                                              const LSEENDModelState& state, float ingest,
                                                              float decode) const {
    // A short frame must not inherit the previous step's tail.
    ANEMemoryOptimizer::optimizedCopy(frame, *frameArray_, 0, true);
    ingestArray_->setValue(std::int64_t(0), ingest);
    decodeArray_->setValue(std::int64_t(0), decode);
    const platform::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{
        {"frame", frameArray_},
        {"enc_ret_kv", state.encRetKv},
        {"enc_ret_scale", state.encRetScale},
        {"enc_conv_cache", state.encConvCache},
        {"dec_ret_kv", state.decRetKv},
        {"dec_ret_scale", state.decRetScale},
        {"top_buffer", state.topBuffer},
        {"ingest", ingestArray_},
        {"decode", decodeArray_},
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = model_->prediction(inputs);
    // Adds only the time of the prediction call; one that throws adds nothing.
    predictionNanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    auto output = [&](const std::string& name) {
        const auto value = result->featureValue(name);
        // An output that is absent or not an array is reported by its feature name.
        if (!value || !value->multiArrayValue()) throw LSEENDError(LSEENDError::Kind::missingFeature, name);
        return value->multiArrayValue();
    };
    const auto logits = output("full_logits");
    std::shared_ptr<platform::MLMultiArray> next[6];
    // Each state output carries its input's name plus "_out", as in "enc_ret_kv_out".
    for (int i = 0; i < 6; ++i) next[i] = output(std::string(stateNames[i]) + "_out");

    StepResult out;
    std::vector<float> values(std::size_t(logits->count()));
    logits->copyElementsTo(values.data(), MLMultiArrayDataType::float32);
    // Too few logits are an error, while extra ones are cut off below: with a fullOutputDim of 10,
    // 12 values keep the first 10.
    if (std::int64_t(values.size()) < metadata_.fullOutputDim)
        throw LSEENDError(LSEENDError::Kind::modelPredictionFailed,
                          "full_logits holds " + std::to_string(values.size()) + " values, expected " +
                              std::to_string(metadata_.fullOutputDim));
    values.resize(std::size_t(metadata_.fullOutputDim));
    out.logits = std::move(values);
    // The returned state owns new float32 arrays, detached from the prediction result. The indexes
    // follow stateNames.
    out.state.encRetKv = alignedCopy(*next[0], *memoryOptimizer_);
    out.state.encRetScale = alignedCopy(*next[1], *memoryOptimizer_);
    out.state.encConvCache = alignedCopy(*next[2], *memoryOptimizer_);
    out.state.decRetKv = alignedCopy(*next[3], *memoryOptimizer_);
    out.state.decRetScale = alignedCopy(*next[4], *memoryOptimizer_);
    out.state.topBuffer = alignedCopy(*next[5], *memoryOptimizer_);
    return out;
}

std::vector<float> LSEENDInferenceHelper::resampleIfNeeded(std::span<const float> samples,
                                                           std::int64_t sampleRate) const {
    // Checked first, so an invalid rate throws even when there are no samples.
    if (sampleRate < 1)
        throw LSEENDError(LSEENDError::Kind::unsupportedAudio, "Invalid sample rate " + std::to_string(sampleRate) + ".");
    // Equal rates still return a copy, so the result never refers to the caller's buffer.
    if (sampleRate == targetSampleRate_) return std::vector<float>(samples.begin(), samples.end());
    if (samples.empty()) return {};
    return AudioConverter::withSampleRate(double(targetSampleRate_)).resample(samples, double(sampleRate));
}

} // namespace sonexa
