/*
 * Converts small random Whisper checkpoints and compares the result with a reference, from the
 * outputs of the three models up to a whole transcription by the engine. Further tests damage a
 * checkpoint in one way and require a CheckpointError whose text names the trouble, with the
 * output folder left as it was. The last ones stage a killed run, a conversion still at work and a
 * stop request, and inspect what lies in and beside the output folder. Each test works in its own
 * TempDir: a checkpoint is put there first, convert reads it, and the resulting folders are then
 * loaded or listed.
 */
#include "tests/conversion/whisper/WhisperReference.h"
#include "conversion/common/FolderPlacement.h"
#include "conversion/whisper/WhisperConverter.h"

#include "engine/auralex/Auralex.h"
#include "platform/audio/AudioLoader.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "tests/support/HubFiles.h"
#include "tests/support/PlainGreedy.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <stop_token>
#include <set>

#include <nlohmann/json.hpp>

using namespace whispertest;
using convertwhisper::CheckpointError;
using convertwhisper::WhisperConverter;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

// 30 seconds at 16 kHz (30 * 16000), the length the mel model's 3000 frames cover at 160 samples a
// frame.
constexpr int64_t windowSamples = 480000;

// A chirp with a little seeded noise: every mel band and frame carries signal.
std::vector<float> testAudio(double seconds) {
    // The phase is 2π(100 + 300t)t, so the pitch heard at time t is 100 + 600t Hz: 6100 Hz after
    // 10 seconds, 7300 Hz after 12. Past about 13 seconds it would cross 8000 Hz, half the sample
    // rate, and fold back.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    uint64_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double time = static_cast<double>(i) / 16000;
        // A linear congruential step whose unsigned overflow wraps by definition; with the fixed
        // start value, the same audio comes out on every run.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits fill a double's mantissa, giving [0, 1), shifted to [-0.5, 0.5). Scaled
        // by 0.05 below, the noise stays within 0.025 and the sum within 0.325, clear of clipping.
        const double noise = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) - 0.5;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (100 + 300 * time) * time) + 0.05 * noise);
    }
    return samples;
}

// Cuts or pads with zeros to exactly one window: 12 seconds fill the first 192000 of 480000
// samples. The const_cast is there because from_blob takes a mutable pointer; the samples are only
// read, and the copy means the result does not point into the caller's vector.
torch::Tensor window(const std::vector<float>& samples) {
    auto padded = torch::zeros({windowSamples});
    const auto count = std::min<int64_t>(windowSamples, static_cast<int64_t>(samples.size()));
    padded.narrow(0, 0, count).copy_(torch::from_blob(const_cast<float*>(samples.data()), {count}));
    return padded;
}

// Fills the array by flat index, so the tensor is made contiguous first to put its elements in
// row-major order. Values pass through float32 whatever `type` is; token ids such as 50258 survive
// that exactly, as integers up to 2^24 do.
std::shared_ptr<MLMultiArray> arrayOf(const torch::Tensor& tensor, MLMultiArrayDataType type) {
    const auto values = tensor.to(torch::kFloat).contiguous();
    auto array = std::make_shared<MLMultiArray>(values.sizes().vec(), type);
    for (int64_t i = 0; i < values.numel(); ++i) array->setValue(i, values.data_ptr<float>()[i]);
    return array;
}

// The way back from arrayOf: float32 whatever the array's own element type, so a float16 output is
// compared after its rounding, not before.
torch::Tensor tensorOf(const MLMultiArray& array) {
    auto tensor = torch::empty(array.shape());
    for (int64_t i = 0; i < array.count(); ++i) tensor.data_ptr<float>()[i] = static_cast<float>(array.value(i));
    return tensor;
}

// Runs the whole model and hands back a copy of one named output, so asking for two outputs of the
// same step means two runs.
torch::Tensor predict(const platform::MLModel& model, const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs,
                      const std::string& output) {
    const auto result = model.prediction(platform::MLDictionaryFeatureProvider(inputs));
    return tensorOf(*result->featureValue(output)->multiArrayValue());
}

// Flattens both sides, so differing shapes compare as long as the element counts and the order
// agree. A NaN on either side carries through to the maximum and makes an EXPECT_LT on it fail.
double maxDifference(const torch::Tensor& a, const torch::Tensor& b) {
    return (a.reshape({-1}) - b.reshape({-1})).abs().max().item<double>();
}

// Weights as the converter sees them after the checkpoint stored them in `type`.
Tensors storedAs(const Tensors& weights, torch::ScalarType type) {
    // Converting back to float32 keeps the rounding: 0.1 comes back from float16 as
    // 0.0999755859375. With kFloat as the type, float32 weights pass unchanged.
    Tensors rounded;
    for (const auto& [name, tensor] : weights) rounded[name] = tensor.to(type).to(torch::kFloat);
    return rounded;
}

// A checkpoint to convert: its mel bands, the element type its weights are stored in, and whether
// their values are float16 ones (as the published float32 checkpoints', widened from float16).
struct CheckpointKind {
    int64_t melBins;
    torch::ScalarType stored;
    // Matters only with float32 storage; float16 storage implies it.
    bool halfValues = false;
};

// GoogleTest finds this by the parameter's type and uses it in test listings and failure messages.
// It has to stay in the same namespace as CheckpointKind, or the parameter is printed as raw
// bytes. {80, kFloat, true} reads "80 bands, float32 of float16 values".
void PrintTo(const CheckpointKind& kind, std::ostream* out) {
    *out << kind.melBins << " bands, " << (kind.stored == torch::kHalf ? "float16" : "float32")
         << (kind.halfValues && kind.stored != torch::kHalf ? " of float16 values" : "");
}

// Carries nothing but the parameter; the test body builds and converts a checkpoint of its own for
// each kind.
class ConvertedModels : public ::testing::TestWithParam<CheckpointKind> {};

// Compares the three models one after another, giving the later ones the reference's intermediate
// results instead of the converted model's, so an error in one stage cannot add to or cancel one
// in the next.
TEST_P(ConvertedModels, MelEncoderAndFirstStepMatchTheReference) {
    testsupport::TempDir root;
    TinyShape shape;
    shape.melBins = GetParam().melBins;
    const torch::ScalarType stored = GetParam().stored;
    // Float16 storage implies float16 values, so both kinds must end with float16 matrices.
    const bool halfValues = GetParam().halfValues || stored == torch::kHalf;
    // The reference computes in float32 with the weights as the checkpoint holds them.
    const Tensors weights = storedAs(randomWeights(shape, 7), halfValues ? torch::kHalf : stored);
    // The weights were rounded before this point, so writing them in `stored` loses nothing more,
    // and the reference below computes with the very values the file holds.
    writeCheckpoint(root.path() / "checkpoint", shape, weights, stored);
    WhisperConverter::convert(root.path() / "checkpoint", root.path() / "models");
    const fs::path models = root.path() / "models";
    const Reference reference(shape, weights);

    // The encoder's and decoder's matrices are float16 in the model wherever float16 holds their values
    // (half the memory); a float32 checkpoint's random values do not fit and stay float32. The
    // convolutions stay as stored, vectors float32.
    {
        // The weight files are opened directly as TorchScript modules, whose attributes are the
        // stored tensors. A wrong element type would hardly show in the numeric comparisons
        // further down, so it is checked here.
        const torch::ScalarType matrices = halfValues ? torch::kHalf : torch::kFloat;
        auto encoder = torch::jit::load((models / "AudioEncoder.mlmodelc" / "weights" / "weight.bin").string());
        for (const char* name : {"sa_q_w", "sa_k_w", "sa_v_w", "sa_o_w", "fc1_w", "fc2_w", "cross_k_w", "cross_v_w"})
            EXPECT_EQ(encoder.attr(name).toTensor().scalar_type(), matrices) << name;
        // Compared with `stored`, not `matrices`: for {80, kFloat, true} the matrices shrink to
        // float16 while the convolutions must remain float32.
        for (const char* name : {"conv1_w", "conv2_w"}) EXPECT_EQ(encoder.attr(name).toTensor().scalar_type(), stored) << name;
        // A layer norm's weight is a vector, expected as float32 even from a float16 checkpoint.
        EXPECT_EQ(encoder.attr("sa_ln_w").toTensor().scalar_type(), torch::kFloat);
        auto decoder = torch::jit::load((models / "TextDecoder.mlmodelc" / "weights" / "weight.bin").string());
        for (const char* name : {"embed", "sa_q_w", "ca_o_w", "fc1_w", "fc2_w"})
            EXPECT_EQ(decoder.attr(name).toTensor().scalar_type(), matrices) << name;
    }

    // 12 seconds of sound followed by 18 of padding, so the comparison covers frames with signal
    // and silent ones.
    const auto audio = window(testAudio(12));
    const auto melModel = platform::MLModel::load(models / "MelSpectrogram.mlmodelc");
    const auto mel = predict(*melModel, {{"audio", arrayOf(audio, MLMultiArrayDataType::float32)}}, "melspectrogram_features");
    ASSERT_EQ(mel.sizes().vec(), (std::vector<int64_t>{1, shape.melBins, 1, 3000}));
    const auto referenceMel = reference.logMel(audio);
    EXPECT_LT(maxDifference(mel, referenceMel), 1e-4);

    // The encoder gets the reference's mel, so its own error is measured.
    const auto encoderModel = platform::MLModel::load(models / "AudioEncoder.mlmodelc");
    const auto encoded = predict(*encoderModel,
                                 {{"melspectrogram_features", arrayOf(referenceMel.reshape({1, shape.melBins, 1, 3000}),
                                                                       MLMultiArrayDataType::float32)}},
                                 "encoder_output_embeds");
    const auto referenceEncoded = reference.encode(referenceMel);
    const auto referenceCross = reference.crossKeysAndValues(referenceEncoded);
    // Keys and values for the cross-attention of each decoder layer lie along the second
    // dimension, hence twice layers times width. The encoder halves the 3000 mel frames to 1500.
    ASSERT_EQ(encoded.sizes().vec(), (std::vector<int64_t>{1, 2 * shape.layers * shape.width, 1, 1500}));
    // They leave the encoder as float16: 1e-4 beyond that rounding.
    {
        const auto expected = referenceCross.reshape({-1});
        // Float16 keeps 11 significant bits, so rounding to nearest moves a normal value by at
        // most 2^-11 of its size. An expected 2.0 may thus be off by 0.0001 + 0.00098, about
        // 0.00108, while one near zero has little more than the 1e-4.
        const auto allowed = 1e-4 + expected.abs() * std::ldexp(1.0, -11);
        EXPECT_TRUE(((encoded.reshape({-1}) - expected).abs() <= allowed).all().item<bool>())
            << "largest difference " << maxDifference(encoded, referenceCross);
    }

    const auto decoderModel = platform::MLModel::load(models / "TextDecoder.mlmodelc");
    const int64_t cacheWidth = shape.layers * shape.width;
    // One step at the first of 224 cache positions. The 1 marks that position as the one this step
    // fills, in agreement with the cache_length of 0 passed below.
    auto updateMask = torch::zeros({1, 224});
    updateMask[0][0] = 1;
    // The -10000 acts as minus infinity once a softmax is taken, yet fits float16, whose range
    // ends at 65504. Only position 0 is left at 0 and so open to attention; the empty remainder of
    // the cache is masked.
    auto paddingMask = torch::full({1, 224}, -10000.0);
    paddingMask[0][0] = 0;
    // The first step of a decode: caches of zeros, the start token, and the reference's cross keys
    // and values in place of the converted encoder's. cache_length and the two masks describe the
    // same position, so a test of a later step would have to move all three together.
    const std::map<std::string, std::shared_ptr<MLMultiArray>> step = {
        {"input_ids", arrayOf(torch::tensor({float(startOfTranscript)}), MLMultiArrayDataType::int32)},
        {"cache_length", arrayOf(torch::zeros({1}), MLMultiArrayDataType::int32)},
        {"key_cache", arrayOf(torch::zeros({1, cacheWidth, 1, 224}), MLMultiArrayDataType::float16)},
        {"value_cache", arrayOf(torch::zeros({1, cacheWidth, 1, 224}), MLMultiArrayDataType::float16)},
        {"kv_cache_update_mask", arrayOf(updateMask, MLMultiArrayDataType::int32)},
        {"encoder_output_embeds", arrayOf(referenceCross.reshape({1, -1, 1, 1500}), MLMultiArrayDataType::float32)},
        {"decoder_key_padding_mask", arrayOf(paddingMask, MLMultiArrayDataType::float16)}};
    const auto logits = predict(*decoderModel, step, "logits");
    torch::Tensor referenceAlignment;
    // The reference takes the encoder's output itself and derives the cross keys and values from
    // it, whereas the converted decoder was handed them ready-made. The alignment weights come
    // back through the pointer.
    const auto referenceLogits = reference.decode({startOfTranscript}, referenceEncoded, &referenceAlignment);
    // The logits leave the model as float16, as the engine declares them: 1e-4 beyond that rounding.
    const auto allowed = 1e-4 + referenceLogits.abs() * std::ldexp(1.0, -11);
    EXPECT_TRUE(((logits.reshape({-1}) - referenceLogits).abs() <= allowed).all().item<bool>())
        << "largest difference " << maxDifference(logits, referenceLogits);
    // The alignment heads' cross-attention weights, which word timings are found from, as well.
    const auto alignment = predict(*decoderModel, step, "alignment_heads_weights");
    // One weight for each of the 1500 encoder frames, as a single token was decoded.
    ASSERT_EQ(alignment.numel(), 1500);
    // The tolerance grows with the largest weight: a peak of 0.5 allows 0.0001 + 0.0005 = 0.0006.
    EXPECT_LT(maxDifference(alignment, referenceAlignment), 1e-4 + referenceAlignment.abs().max().item<double>() * 1e-3);
}

// The third kind is the one where storage type and values part ways: float32 in the file, yet
// exactly representable in float16. Without it, a converter that looked only at the stored type
// would pass.
INSTANTIATE_TEST_SUITE_P(Checkpoints, ConvertedModels,
                         ::testing::Values(CheckpointKind{80, torch::kFloat}, CheckpointKind{128, torch::kFloat},
                                           CheckpointKind{80, torch::kFloat, true}, CheckpointKind{80, torch::kHalf},
                                           CheckpointKind{128, torch::kHalf}));

// Drives the path a user takes, from a WAV file through the converted folder and the engine to
// tokens, and requires the same token at each position as the reference's greedy decoding.
TEST(WhisperConversion, TheEngineTranscribesAFileAsTheGreedyReferenceDecodes) {
    testsupport::TempDir root;
    const TinyShape shape;
    // A float16 checkpoint: the reference computes with the same rounded weights.
    const Tensors weights = storedAs(randomWeights(shape, 11), torch::kHalf);
    writeCheckpoint(root.path() / "checkpoint", shape, weights, torch::kHalf);
    WhisperConverter::convert(root.path() / "checkpoint", root.path() / "models");

    const fs::path wav = root.path() / "speech.wav";
    const auto samples = testAudio(10);
    platform::WavWriter::writeFile(wav, samples.data(), samples.size(), 16000, 1);

    auralex::AuralexConfig config;
    config.verbose = false;
    // With downloading off, the converted folder is what the engine has to load from.
    config.download = false;
    config.modelFolder = (root.path() / "models").string();
    auralex::Auralex engine(config);
    const auralex::DecodingOptions options = testsupport::plainGreedy(64);
    std::vector<int64_t> decoded;
    const auto results = engine.transcribeFile(wav.string(), options,
                                               [&decoded](const auralex::TranscriptionProgress& progress) -> std::optional<bool> {
                                                   // Each report replaces the one before, so once
                                                   // transcribeFile has returned, `decoded` holds the
                                                   // tokens of the last report, prompt included.
                                                   decoded = progress.tokens;
                                                   return std::nullopt;
                                               });
    ASSERT_EQ(results.size(), 1u);
    const std::vector<int64_t> prompt = {startOfTranscript, english, transcribe, noTimestamps};
    // Asserted, not merely expected, because the iterators at begin() + 4 below need the four
    // prompt tokens to be there. At least 40 generated ones must follow, so 44 in all, or the
    // comparison would cover too little.
    ASSERT_GE(decoded.size(), prompt.size() + 40);
    ASSERT_EQ(std::vector<int64_t>(decoded.begin(), decoded.begin() + 4), prompt);
    const std::vector<int64_t> engineTokens(decoded.begin() + 4, decoded.end());

    const Reference reference(shape, weights);
    // Read back from the file instead of reusing `samples`, so the reference starts from the same
    // audio as the engine, including whatever writing the WAV did to the values.
    const auto loaded = platform::readMono16k(wav);
    const auto encoded = reference.encode(reference.logMel(window(loaded)));
    // The reference decodes as many tokens as the engine generated, so the comparison is about
    // which tokens were chosen, not about where either side stops.
    const auto expected = reference.greedy(prompt, encoded, static_cast<int>(engineTokens.size()));
    EXPECT_EQ(engineTokens, expected);
    // A sequence of one repeated token would show little; the random model varies its choices.
    EXPECT_GT(std::set<int64_t>(expected.begin(), expected.end()).size(), 5u);
}

// A broken checkpoint file: (what is wrong, how the file is damaged, what the error must name).
struct Damage {
    // Becomes the suffix of the test's name, so it must be unique among the cases and made of
    // letters and digits.
    std::string name;
    // Called on a folder that already holds an intact checkpoint, so a case changes just what it
    // is about. The weights come by value: a case may erase or replace a tensor and write the file
    // anew.
    std::function<void(const fs::path& checkpoint, const TinyShape& shape, Tensors weights)> write;
    // Looked for as a substring of the error's text, so a tensor's name is enough, and a longer
    // phrase pins down which check refused.
    std::string named;
};

// Stateless as well; one test body serves the whole table of damages.
class DamagedCheckpoint : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedCheckpoint, IsRefusedNamingTheTensorAndLeavesTheOutputAsItWas) {
    testsupport::TempDir root;
    const TinyShape shape;
    const fs::path checkpoint = root.path() / "checkpoint";
    writeCheckpoint(checkpoint, shape, randomWeights(shape, 3));
    // The same shape and seed as the line above, so the weights a case receives match the file it
    // is about to damage.
    GetParam().write(checkpoint, shape, randomWeights(shape, 3));
    const fs::path output = root.path() / "models";
    fs::create_directories(output);
    std::ofstream(output / "earlier.txt") << "kept";
    // Only CheckpointError is caught: a damage that surfaces as another exception type, such as
    // one from the JSON parser, fails the test as well.
    try {
        WhisperConverter::convert(checkpoint, output);
        FAIL() << "converted a damaged checkpoint";
    } catch (const CheckpointError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().named), std::string::npos) << error.what();
    }
    // The parent folder is listed too, because a conversion works in hidden folders beside its
    // output; a forgotten partial folder or lock file would appear here. Directory order is
    // unspecified, hence the sorting.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"checkpoint", "models"}));
    std::vector<std::string> inOutput;
    for (const auto& entry : fs::directory_iterator(output)) inOutput.push_back(entry.path().filename().string());
    EXPECT_EQ(inOutput, (std::vector<std::string>{"earlier.txt"}));
}

// JSON text nested `depth` deep: far past any bound, and deep enough to overflow the stack of
// whoever copies or prints it recursively.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Puts `entry` ("\"name\":{...}", raw text) first into the checkpoint's header; the data stays.
void insertIntoHeader(const fs::path& file, const std::string& entry) {
    // Works on the raw text, not through a JSON library, since the entries it is meant for are
    // nested deep enough to overflow a recursive writer.
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t length = 0;
    // A safetensors file opens with the header's length as 8 bytes, lowest first; reading from the
    // highest index down puts them in place.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    // Position 9 is just past the length and the header's opening brace. For a header {"x":1} of
    // length 7 the remaining 6 characters are "x":1} and the result is {entry,"x":1}. The header
    // must already hold an entry, or the added comma would stand before the closing brace.
    const std::string text = "{" + entry + "," + bytes.substr(9, length - 1);
    std::string rewritten;
    for (int i = 0; i < 8; ++i) rewritten.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
    // Offsets in the header count from the start of the data, not of the file, so the tensors stay
    // valid although the longer header pushes them back.
    rewritten += text + bytes.substr(8 + length);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rewritten;
}

// Rewrites the checkpoint's header through `edit` and keeps its data.
void editHeader(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    // Parses exactly `length` bytes, as tensor data follows directly. The header must be sound at
    // this point, for a parse error would throw out of the test.
    auto header = nlohmann::json::parse(bytes.substr(8, length));
    edit(header);
    // The edited text rarely has its former length, if only because dump() writes compactly and
    // sorts the keys, so the length prefix is computed anew.
    const std::string text = header.dump();
    std::string rewritten;
    for (int i = 0; i < 8; ++i) rewritten.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
    rewritten += text + bytes.substr(8 + length);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rewritten;
}

// The checkpoint's own name for the tensor, as the error must give it, not the converted model's
// fc1_w. Being at namespace scope, it can be used by the lambdas below without a capture.
const std::string fc1 = "model.decoder.layers.1.fc1.weight";

void editJsonFile(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(file);
    auto value = nlohmann::json::parse(in);
    // Closed before the same path is opened for writing and truncated.
    in.close();
    edit(value);
    std::ofstream(file, std::ios::trunc) << value.dump();
}

// Gives each of the two tokens the other's id, wherever the tokenizer lists them.
void swapTokens(const fs::path& checkpoint, const std::string& first, const std::string& second) {
    editJsonFile(checkpoint / "tokenizer.json", [&](nlohmann::json& tokenizer) {
        // Maps each of the two names to its partner.
        const auto other = [&](const std::string& content) { return content == first ? second : first; };
        // Both ids are gathered before either is written, since assigning in place would overwrite
        // the one still needed. Swapping <|endoftext|> (50257) and <|startoftranscript|> (50258)
        // leaves them as 50258 and 50257.
        std::map<std::string, int64_t> ids;
        for (const auto& token : tokenizer["added_tokens"])
            if (token["content"] == first || token["content"] == second) ids[token["content"]] = token["id"];
        // A failed assertion leaves just this lambda: the failure is recorded, and editJsonFile
        // still writes the tokenizer back with its ids unchanged.
        ASSERT_EQ(ids.size(), 2u) << first << " and " << second;
        for (auto& token : tokenizer["added_tokens"])
            if (ids.count(token["content"])) token["id"] = ids.at(other(token["content"]));
        auto& vocabulary = tokenizer["model"]["vocab"];
        // Control tokens may be listed in the vocabulary as well or in added_tokens alone;
        // contains() is asked first because operator[] would add a missing name.
        for (const auto& content : {first, second})
            if (vocabulary.contains(content)) vocabulary[content] = ids.at(other(content));
    });
}

// Removes the token from added_tokens and leaves the vocabulary alone.
void dropToken(const fs::path& checkpoint, const std::string& content) {
    editJsonFile(checkpoint / "tokenizer.json", [&](nlohmann::json& tokenizer) {
        auto& added = tokenizer["added_tokens"];
        const auto before = added.size();
        // erase() returns the element after the removed one, so the iterator is moved on by hand
        // only when a token is kept.
        for (auto it = added.begin(); it != added.end();)
            it = (*it)["content"] == content ? added.erase(it) : it + 1;
        // Exactly one entry must have gone; a misspelt name would otherwise leave the tokenizer
        // whole and the case would test nothing.
        ASSERT_EQ(added.size(), before - 1) << content;
    });
}

// First come damages to the weights file, then to the JSON files and the tokenizer, and last
// control tokens whose ids contradict the configuration. The expected ids follow the multilingual
// numbering: 50257 ends the text, 50258 starts a transcript, 50259 is English.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCheckpoint,
    ::testing::Values(
        Damage{"OffsetPastTheEnd",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   editHeader(c / "model.safetensors", [](nlohmann::json& h) {
                       // Moves the tensor's end 2^40 bytes, a terabyte, further, far beyond the
                       // end of the file, while its start stays valid.
                       h[fc1]["data_offsets"][1] = h[fc1]["data_offsets"][1].get<uint64_t>() + (1ull << 40);
                   });
               },
               fc1},
        Damage{"WrongDtype",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // Still an element type the format knows, but an integer one where weights are
                   // needed.
                   editHeader(c / "model.safetensors", [](nlohmann::json& h) { h[fc1]["dtype"] = "I64"; });
               },
               fc1},
        Damage{"SizeThatDisagreesWithTheShape",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // 7 by 7 makes 49 elements, while data_offsets still span the original tensor.
                   editHeader(c / "model.safetensors", [](nlohmann::json& h) { h[fc1]["shape"] = {7, 7}; });
               },
               fc1},
        Damage{"MissingTensor",
               [](const fs::path& c, const TinyShape&, Tensors weights) {
                   // The file is written anew without the tensor, so it is consistent in itself;
                   // what it lacks shows only against the network's list of tensors.
                   weights.erase(fc1);
                   writeSafetensors(c / "model.safetensors", weights, torch::kFloat);
               },
               fc1},
        Damage{"ShapeOtherThanTheConfigSays",
               [](const fs::path& c, const TinyShape& shape, Tensors weights) {
                   // One row more than the configuration gives. Header and data agree with each
                   // other here, unlike in the case of the 7 by 7 shape.
                   weights[fc1] = torch::zeros({shape.feedForward + 1, shape.width});
                   writeSafetensors(c / "model.safetensors", weights, torch::kFloat);
               },
               fc1},
        Damage{"TruncatedFile",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // The header is small beside the data, so it survives the cut whole, and the
                   // refusal has to come from a tensor whose bytes are gone.
                   fs::resize_file(c / "model.safetensors", fs::file_size(c / "model.safetensors") / 2);
               },
               "model.safetensors: tensor"},
        Damage{"HeaderLongerThanTheFile",
               [](const fs::path& c, const TinyShape&, Tensors) { std::ofstream(c / "model.safetensors", std::ios::binary) << std::string("\xff\xff\xff\x7f\0\0\0\0{}", 10); },
               "header length"},
        // Read tensor by tensor, its shape would be copied, recursively.
        Damage{"HeaderNestedDeep",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // Offsets [0,0] claim no data, so the added tensor does not disturb the others,
                   // and the nesting of its shape is what has to be refused.
                   insertIntoHeader(c / "model.safetensors",
                                    "\"a\":{\"dtype\":\"F32\",\"shape\":" + nestedArrays(200000) + ",\"data_offsets\":[0,0]}");
               },
               "model.safetensors: header"},
        // A malformed head would be printed into the error, recursively.
        Damage{"GenerationConfigNestedDeep",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // The brackets are balanced, so the text is well-formed JSON apart from its
                   // depth; the refusal must come from a bound on nesting.
                   std::ofstream(c / "generation_config.json") << "{\"alignment_heads\":[" + nestedArrays(200000) + "]}";
               },
               "generation_config.json: not JSON"},
        Damage{"MissingTokenizer", [](const fs::path& c, const TinyShape&, Tensors) { fs::remove(c / "tokenizer.json"); },
               "tokenizer.json"},
        // A tokenizer the engine cannot load would make a folder that fails at every start.
        Damage{"TokenizerCutShort",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   fs::resize_file(c / "tokenizer.json", fs::file_size(c / "tokenizer.json") / 2);
               },
               "tokenizer.json: the tokenizer cannot be loaded"},
        Damage{"TokenizerOfAnotherKind",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // Well-formed JSON with a model and a vocabulary, but of a type other than the
                   // BPE that Whisper uses.
                   std::ofstream(c / "tokenizer.json") << R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})";
               },
               "tokenizer.json: the tokenizer cannot be loaded"},
        Damage{"TokenizerWithoutWhispersControlTokens",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // A complete BPE tokenizer of two tokens: it gets past loading, so the missing
                   // control tokens are what it is refused for.
                   std::ofstream(c / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []}})";
               },
               "no <|endoftext|> among the model's"},
        // Tokenizers that load but give a control token another id than the checkpoint's configuration:
        // the engine would prompt the model with tokens it was never trained on.
        Damage{"EndOfTextAndStartOfTranscriptSwapped",
               [](const fs::path& c, const TinyShape&, Tensors) { swapTokens(c, "<|endoftext|>", "<|startoftranscript|>"); },
               "\"eos_token_id\" is 50257, but <|endoftext|> is token 50258"},
        Damage{"TranscribeAndTranslateSwapped",
               [](const fs::path& c, const TinyShape&, Tensors) { swapTokens(c, "<|transcribe|>", "<|translate|>"); },
               "\"task_to_id.transcribe\" is 50359, but <|transcribe|> is token 50358"},
        Damage{"LanguagesSwapped",
               [](const fs::path& c, const TinyShape&, Tensors) { swapTokens(c, "<|en|>", "<|de|>"); },
               "\"lang_to_id.<|de|>\" is 50261, but <|de|> is token 50259"},
        Damage{"NoTimestampsAndNoSpeechSwapped",
               [](const fs::path& c, const TinyShape&, Tensors) { swapTokens(c, "<|notimestamps|>", "<|nospeech|>"); },
               "\"no_timestamps_token_id\" is 50363, but <|notimestamps|> is token 50362"},
        Damage{"NoTimestampsMissing", [](const fs::path& c, const TinyShape&, Tensors) { dropToken(c, "<|notimestamps|>"); },
               "\"no_timestamps_token_id\" is 50363, but the tokenizer has no <|notimestamps|>"},
        Damage{"StartOfPreviousMissing", [](const fs::path& c, const TinyShape&, Tensors) { dropToken(c, "<|startofprev|>"); },
               "the tokenizer has no <|startofprev|>"},
        Damage{"ConfigStartsWithAnotherToken",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // Here the tokenizer is intact and the configuration is the side that departs
                   // from it.
                   editJsonFile(c / "config.json", [](nlohmann::json& config) { config["decoder_start_token_id"] = english; });
               },
               "config.json's \"decoder_start_token_id\" is 50259, but <|startoftranscript|> is token 50258"},
        Damage{"PaddingWithAControlToken",
               [](const fs::path& c, const TinyShape&, Tensors) {
                   // The padding id is expected to equal the end of text, 50257; the start of
                   // transcript, 50258, is a real token but the wrong one.
                   editJsonFile(c / "generation_config.json", [](nlohmann::json& config) { config["pad_token_id"] = startOfTranscript; });
               },
               "\"pad_token_id\" is 50258, but <|endoftext|> is token 50257"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

// The published English-only files name their control tokens differently from the multilingual
// ones (their "beginning of sequence" is the start of transcript, 50257); their own tokenizer passes
// the check, and the same tokenizer with the end of text and the start of transcript exchanged does
// not. The weights are left out: the tokenizer is checked before they are read.
TEST(WhisperConversion, ThePublishedTinyEnglishTokenizerPassesAndItsSwappedCopyIsRefused) {
    testsupport::TempDir root;
    const fs::path checkpoint = root.path() / "checkpoint";
    fs::create_directories(checkpoint);
    for (const char* file : {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(testsupport::tinyEnglishHubFiles() / file, checkpoint / file);
    // Turns the outcome into text: the error's message, or "converted" when nothing was thrown.
    // Both halves of the test can then search it, and a conversion that unexpectedly succeeds
    // shows in the failure output.
    const auto refusal = [&] {
        try {
            WhisperConverter::convert(checkpoint, root.path() / "model");
        } catch (const CheckpointError& error) {
            return std::string(error.what());
        }
        return std::string("converted");
    };
    const std::string published = refusal();
    // The intact tokenizer must get as far as the missing weights: the message names
    // model.safetensors and does not mention the tokenizer.
    EXPECT_NE(published.find("model.safetensors"), std::string::npos) << published;
    EXPECT_EQ(published.find("tokenizer"), std::string::npos) << published;

    // In the English-only numbering both ids are one lower than in the multilingual one: 50256
    // ends the text and 50257 starts a transcript, so the swap gives <|endoftext|> the id 50257.
    swapTokens(checkpoint, "<|endoftext|>", "<|startoftranscript|>");
    const std::string swapped = refusal();
    EXPECT_NE(swapped.find("config.json's \"eos_token_id\" is 50256, but <|endoftext|> is token 50257"), std::string::npos)
        << swapped;
    EXPECT_FALSE(fs::exists(root.path() / "model"));
}

// A conversion killed between moving the old model aside and the new one in left the output
// missing, the old model hidden and a partial folder; the next conversion puts the old one back
// before anything else, so even a failing one leaves the old model in place.
TEST(WhisperConversion, TheNextRunRestoresTheModelAKilledRunHidAndClearsItsLeftovers) {
    testsupport::TempDir root;
    const TinyShape shape;
    const fs::path checkpoint = root.path() / "checkpoint";
    writeCheckpoint(checkpoint, shape, randomWeights(shape, 3));
    const fs::path output = root.path() / "models";
    // Lays out what a killed run leaves: the old model under the .previous name, the partial
    // folder it was to make way for, a second partial folder with no old model to its name, and a
    // lock file that no process holds. The output itself must be absent, as it is between the two
    // moves.
    const auto stageKilledRun = [&] {
        fs::create_directories(root.path() / ".models.partial-Ab12Cd.previous");
        std::ofstream(root.path() / ".models.partial-Ab12Cd.previous" / "earlier.txt") << "kept";
        fs::create_directories(root.path() / ".models.partial-Ab12Cd" / "AudioEncoder.mlmodelc");
        fs::create_directories(root.path() / ".models.partial-Zz99Yy");
        std::ofstream(root.path() / ".models.lock") << "";
    };
    const auto entries = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    stageKilledRun();
    // Halving the weights makes this run fail after the restoring, which shows that the old
    // model's return does not depend on a successful conversion.
    fs::resize_file(checkpoint / "model.safetensors", fs::file_size(checkpoint / "model.safetensors") / 2);
    EXPECT_THROW(WhisperConverter::convert(checkpoint, output), CheckpointError);
    // The hidden folders and the lock file are gone as well, even though the run failed.
    EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"checkpoint", "models"}));
    EXPECT_EQ(entries(output), std::vector<std::string>{"earlier.txt"}) << "the old model is back";

    // The first round put the old model back here; it has to go before the killed state can be
    // staged again.
    fs::remove_all(output);
    stageKilledRun();
    // Replaces the halved weights file, so this round can run to its end.
    writeCheckpoint(checkpoint, shape, randomWeights(shape, 3));
    WhisperConverter::convert(checkpoint, output);
    EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"checkpoint", "models"}));
    EXPECT_TRUE(fs::is_regular_file(output / "TextDecoder.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_FALSE(fs::exists(output / "earlier.txt")) << "replaced by the new model";
}

TEST(WhisperConversion, IsRefusedWhileAnotherConversionIntoTheSameFolderIsAtWork) {
    testsupport::TempDir root;
    const TinyShape shape;
    writeCheckpoint(root.path() / "checkpoint", shape, randomWeights(shape, 3));
    const fs::path output = root.path() / "models";
    // Plays the other conversion by holding the output's placement in this same process, so the
    // refusal must also work between two conversions of one program. The optional lets the test
    // end the hold midway.
    std::optional<convertwhisper::FolderPlacement> atWork(std::in_place, output);
    std::ofstream(atWork->partial() / "being-written") << "x";
    EXPECT_THROW(WhisperConverter::convert(root.path() / "checkpoint", output), convertwhisper::OutputError);
    EXPECT_TRUE(fs::exists(atWork->partial() / "being-written")) << "the other conversion's folder is untouched";
    // The holder has only its partial folder so far, and the refused run must not have created the
    // output either.
    EXPECT_FALSE(fs::exists(output));
    // Ends the hold. The conversion that was just refused now succeeds with the same arguments, so
    // the refusal left nothing behind that blocks later runs.
    atWork.reset();
    WhisperConverter::convert(root.path() / "checkpoint", output);
    EXPECT_TRUE(fs::is_regular_file(output / "AudioEncoder.mlmodelc" / "weights" / "weight.bin"));
}

// Stopped between tensors, the conversion ends as cancelled and leaves the output as it was.
TEST(WhisperConversion, AStopRequestEndsItLeavingTheOutputAsItWas) {
    testsupport::TempDir root;
    const TinyShape shape;
    writeCheckpoint(root.path() / "checkpoint", shape, randomWeights(shape, 3));
    const fs::path output = root.path() / "models";
    fs::create_directories(output);
    std::ofstream(output / "earlier.txt") << "kept";
    std::stop_source stop;
    std::vector<double> seen;
    WhisperConverter::Options options;
    options.stop = stop.get_token();
    // Requesting the stop from inside the first progress report fixes the moment without threads
    // or timers: some work is done, and the next check of the token must end the run.
    options.progress = [&](double fraction) {
        seen.push_back(fraction);
        stop.request_stop();
    };
    // A stop has its own exception type, so callers can tell it from a damaged checkpoint or a
    // failed write.
    EXPECT_THROW(WhisperConverter::convert(root.path() / "checkpoint", output, options), platform::CancellationError);
    ASSERT_EQ(seen.size(), 1u) << "no tensor is read after the stop request";
    // The first report comes after some work, not at zero, so the stop does fall in the middle of
    // the conversion.
    EXPECT_GT(seen[0], 0.0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Neither the partial folder nor the lock remains beside the output.
    EXPECT_EQ(left, (std::vector<std::string>{"checkpoint", "models"}));
    EXPECT_TRUE(fs::exists(output / "earlier.txt"));
    EXPECT_FALSE(fs::exists(output / "AudioEncoder.mlmodelc"));
}

} // namespace
