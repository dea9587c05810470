/*
 * Checks the conversion of a speaker-embedding checkpoint into wespeaker_v2.mlmodelc against an
 * independent double-precision computation. Seeded random weights are written as a checkpoint or
 * passed straight to the writer; the converted model is run on synthetic audio and masks, and its
 * output is compared with the reference within small tolerances. The tests that need predictions
 * share one model, built before the first of them. The refusal tests feed damaged, surplus or
 * contradictory input, and expect an error that names the culprit and a destination left as it
 * was.
 */
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "conversion/diarizer/CheckpointFolders.h"
#include "conversion/diarizer/embedding/EmbeddingModelWriter.h"
#include "conversion/diarizer/embedding/PoolingFrames.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "toolkit/diarization/AudioValidation.h"
#include "toolkit/diarization/EmbeddingExtractor.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

using namespace wespeakertest;
using testsupport::TempDir;
using testsupport::readFile;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

// Copies a tensor into a new float32 array of the same shape. contiguous() matters because memcpy
// takes elements in memory order, which for a strided view is not the row-by-row order of its
// shape.
std::shared_ptr<MLMultiArray> embeddingInput(const torch::Tensor& tensor) {
    const auto values = tensor.to(torch::kFloat).contiguous();
    auto array = std::make_shared<MLMultiArray>(values.sizes().vec(), MLMultiArrayDataType::float32);
    std::memcpy(array->data<float>(), values.data_ptr<float>(), static_cast<std::size_t>(values.numel()) * sizeof(float));
    return array;
}

// Runs one prediction over a full batch, so waveform must be [rows, samples] and mask [rows,
// maskFrames]; a test interested in one row still has to fill the others.
torch::Tensor predictEmbedding(const platform::MLModel& model, const torch::Tensor& waveform, const torch::Tensor& mask) {
    const auto result = model.prediction(
        platform::MLDictionaryFeatureProvider({{"waveform", embeddingInput(waveform)}, {"mask", embeddingInput(mask)}}));
    const auto& array = *result->featureValue("embedding")->multiArrayValue();
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{rows, embeddingSize}));
    auto tensor = torch::empty({rows, embeddingSize}, torch::kDouble);
    for (int64_t i = 0; i < array.count(); ++i) tensor.data_ptr<double>()[i] = array.value(i);
    return tensor;
}

// The largest absolute elementwise difference. torch's max passes a NaN on, and comparisons with
// NaN are false, so a NaN in either tensor fails an EXPECT_LT instead of slipping through.
double largestDifference(const torch::Tensor& a, const torch::Tensor& b) {
    return (a.to(torch::kDouble) - b.to(torch::kDouble)).abs().max().item<double>();
}

// A 0/1 mask with speech in the given frame runs [begin, end).
torch::Tensor runsMask(std::initializer_list<std::pair<int64_t, int64_t>> runs) {
    auto mask = torch::zeros({maskFrames});
    // narrow returns a view, so fill_ writes into mask itself. The end is exclusive: {575, 589}
    // marks frames 575 to 588, the last fourteen of 589.
    for (const auto& [begin, end] : runs) mask.narrow(0, begin, end - begin).fill_(1.0);
    return mask;
}

// The repository folder as a download leaves it: the checkpoint in its published layout, with the
// settings the training code saves beside the weights.
fs::path writeRepository(const fs::path& root, const Tensors& checkpoint,
                         const diarizertest::HyperParameters& settings = publishedHyperParameters()) {
    const fs::path repository = root / "wespeaker-voxceleb-resnet34-LM";
    diarizertest::writeCheckpoint(repository / "pytorch_model.bin", checkpoint, diarizertest::CheckpointLayout::training,
                                  settings);
    return repository;
}

// One random checkpoint converted once for the whole suite: the conversion and the load take a few
// seconds, and every test reads the same model.
class WespeakerConversion : public ::testing::Test {
protected:
    // The order is fixed: the checkpoint must be on disk before the conversion reads it, and the
    // model loads only once it is written. checkpoint_ is kept because the reference needs the
    // weights the model was built from.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempDir>();
        checkpoint_ = std::make_unique<Tensors>(randomCheckpoint(48));
        diarizerconvert::convertEmbeddingFolder(writeRepository(folder_->path(), *checkpoint_), folder_->path());
        model_ = platform::MLModel::load(folder_->path() / "wespeaker_v2.mlmodelc");
    }
    // The cached frames are valid only for checkpoint_, so they are dropped with it, and the model
    // is released before the folder it was loaded from.
    static void TearDownTestSuite() {
        frames_.clear();
        model_.reset();
        checkpoint_.reset();
        folder_.reset();
    }

    // The reference network's frames of voiceLikeAudio(seed), computed once: a float64 pass takes
    // tens of seconds.
    static const torch::Tensor& framesOf(uint64_t seed) {
        // The seed alone is enough as a key because checkpoint_ does not change within the suite.
        // The returned reference survives later insertions, as std::map does not move its
        // elements.
        auto found = frames_.find(seed);
        if (found == frames_.end()) found = frames_.emplace(seed, referenceFrames(*checkpoint_, voiceLikeAudio(seed))).first;
        return found->second;
    }

    static std::unique_ptr<TempDir> folder_;
    static std::unique_ptr<Tensors> checkpoint_;
    static std::shared_ptr<platform::MLModel> model_;
    static std::map<uint64_t, torch::Tensor> frames_;
};

std::unique_ptr<TempDir> WespeakerConversion::folder_;
std::unique_ptr<Tensors> WespeakerConversion::checkpoint_;
std::shared_ptr<platform::MLModel> WespeakerConversion::model_;
std::map<uint64_t, torch::Tensor> WespeakerConversion::frames_;

TEST_F(WespeakerConversion, DeclaresTheFeaturesTheDiarizerFeeds) {
    const auto& description = model_->modelDescription();
    const std::pair<const char*, std::vector<int64_t>> inputs[] = {{"waveform", {rows, samples}}, {"mask", {rows, maskFrames}}};
    ASSERT_EQ(description.inputDescriptionsByName.size(), 2u);
    for (const auto& [name, shape] : inputs) {
        const auto& feature = description.inputDescriptionsByName.at(name);
        EXPECT_EQ(feature.multiArrayConstraint->shape, shape) << name;
        EXPECT_EQ(feature.multiArrayConstraint->dataType, MLMultiArrayDataType::float32) << name;
    }
    ASSERT_EQ(description.outputDescriptionsByName.size(), 1u);
    const auto& output = description.outputDescriptionsByName.at("embedding");
    EXPECT_EQ(output.multiArrayConstraint->shape, (std::vector<int64_t>{rows, embeddingSize}));
    EXPECT_EQ(output.multiArrayConstraint->dataType, MLMultiArrayDataType::float32);
}

TEST_F(WespeakerConversion, FilterBankFollowsKaldisDefinition) {
    // weight.bin is itself a TorchScript module, so the front end can be called alone through its
    // fbank method, and an error in the features shows here rather than through the whole network.
    auto module = torch::jit::load((folder_->path() / "wespeaker_v2.mlmodelc/weights/weight.bin").string());
    const auto audio = voiceLikeAudio(7);
    const auto model = module.run_method("fbank", audio.reshape({1, samples})).toTensor();
    ASSERT_EQ(model.sizes(), (std::vector<int64_t>{1, filterBankFrames, melBins}));
    const auto reference = textbookFilterBank(audio);
    // The log energies span about twenty units here; float32 keeps them to a few millionths.
    EXPECT_GT(reference.max().item<double>() - reference.min().item<double>(), 10.0);
    EXPECT_LT(largestDifference(model[0], reference), 1e-4);
}

TEST_F(WespeakerConversion, ToneFillsTheMelBinAroundItsPitch) {
    auto module = torch::jit::load((folder_->path() / "wespeaker_v2.mlmodelc/weights/weight.bin").string());
    const auto melScale = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    // Eighty triangles need 82 edges, hence 81 equal mel steps between 20 Hz and 8000 Hz: (2840.0
    // - 31.7) / 81 is about 34.67 mel.
    const double step = (melScale(8000.0) - melScale(20.0)) / 81.0;
    // Worked through, 250 Hz is 344.2 mel and (344.2 - 31.7) / 34.67 - 1 = 8.0, so bin 8; 1000 Hz
    // gives 26.9, so bin 27; 3000 Hz gives 52.2, so bin 52.
    for (const double hz : {250.0, 1000.0, 3000.0}) {
        const auto time = torch::arange(samples, torch::kDouble) / 16000.0;
        const auto tone = (0.5 * torch::sin(2 * M_PI * hz * time)).to(torch::kFloat).reshape({1, samples});
        const auto bank = module.run_method("fbank", tone).toTensor()[0];
        // Bin m peaks at mel(20 Hz) + (m + 1) step.
        const auto expected = std::lround((melScale(hz) - melScale(20.0)) / step - 1.0);
        // One loudest bin per frame; the tone is steady, so all frames have to agree.
        const auto loudest = bank.argmax(1);
        EXPECT_TRUE((loudest == expected).all().item<bool>()) << hz << " Hz: expected bin " << expected << ", got "
                                                               << loudest.min().item<int64_t>() << " to "
                                                               << loudest.max().item<int64_t>();
    }
}

TEST_F(WespeakerConversion, EmbeddingsMatchTheReferenceOnTenSecondsOfSpeech) {
    // Each row a different voice and mask: the whole window, speech in runs, one short run at the end.
    const auto waveform = torch::stack({voiceLikeAudio(1), voiceLikeAudio(2), voiceLikeAudio(3)});
    const auto mask = torch::stack({torch::ones({maskFrames}), runsMask({{20, 130}, {300, 410}, {500, 560}}),
                                    runsMask({{575, 589}})});
    // Row 2 is close to the least that pooling can work on: of mask frames 575 to 588 only 579 and
    // 584 are picked, so its mean and deviation rest on two pooled frames.
    const auto model = predictEmbedding(*model_, waveform, mask);
    const auto reference = referenceEmbedding(*checkpoint_, waveform, mask);
    for (int64_t row = 0; row < rows; ++row) {
        // A comparison of nothing proves nothing: every row is a sizeable vector.
        EXPECT_GT(reference[row].norm().item<double>(), 1.0) << row;
        EXPECT_LT(largestDifference(model[row], reference[row]), 1e-4) << row;
    }
}

TEST_F(WespeakerConversion, MaskDecidesWhichFramesArePooled) {
    const auto audio = voiceLikeAudio(4);
    const auto waveform = torch::stack({audio, audio, audio});
    // Same audio: the whole window, its first half, and the whole window at half weight (a scale the
    // pooled statistics do not see).
    const auto mask = torch::stack({torch::ones({maskFrames}), runsMask({{0, 294}}), torch::full({maskFrames}, 0.5)});
    // Frames 0 to 293 cover the picks of pooled frames 0 to 62, so row 1 pools 63 of the 125
    // frames. A model that ignored the mask would give rows 0 and 2 alike, but rows 0 and 1 as
    // well, which the check for a difference catches.
    const auto model = predictEmbedding(*model_, waveform, mask);
    for (int64_t row = 0; row < rows; ++row)
        EXPECT_LT(largestDifference(model[row], referencePooled(*checkpoint_, framesOf(4), mask[row])), 1e-4) << row;
    EXPECT_GT(largestDifference(model[0], model[1]), 0.01);
    // Halving the weights halves the weighted sums and their divisors alike, so the quotients stay
    // the same but for the tiny terms added in pooling.
    EXPECT_LT(largestDifference(model[0], model[2]), 1e-4);
}

// Covers shrinking, equal counts and stretching. With fewer mask frames than pooled ones, as in 5
// to 10, each mask frame is taken twice; for 7 to 3 the picks are floor(2.33) = 2 and floor(4.67)
// = 4.
TEST(WespeakerPoolingFrames, EachPooledFrameTakesTheMaskFrameAtOrBeforeItsStart) {
    const struct {
        int64_t maskFrames, pooledFrames;
        std::vector<int64_t> firstPicks;
    } cases[] = {
        {589, 125, {0, 4, 9, 14, 18, 23, 28, 32, 37, 42}}, // floor(i x 4.712)
        {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {5, 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
        {7, 3, {0, 2, 4}},
    };
    for (const auto& c : cases) {
        const auto picks = diarizerconvert::nearestMaskFrames(c.maskFrames, c.pooledFrames);
        // ASSERT, because the next line takes firstPicks.size() elements and would read past the
        // end of a shorter result.
        ASSERT_EQ(picks.size(), std::size_t(c.pooledFrames)) << c.maskFrames;
        EXPECT_EQ(std::vector<int64_t>(picks.begin(), picks.begin() + c.firstPicks.size()), c.firstPicks) << c.maskFrames;
        // The list above holds only the first ten picks of the 589 to 125 case; the formula covers
        // the rest. It multiplies before dividing: 22 x 589 / 125 = 103, whereas 589 / 125 first
        // would give 4 and then 88.
        for (std::size_t i = 0; i < picks.size(); ++i)
            EXPECT_EQ(picks[i], int64_t(i) * c.maskFrames / c.pooledFrames) << c.maskFrames << " -> " << c.pooledFrames;
    }
}

TEST_F(WespeakerConversion, SpeechBetweenThePooledFramesCarriesNoWeight) {
    const auto audio = voiceLikeAudio(4);
    const auto waveform = torch::stack({audio, audio, audio});
    // Frames 100 to 103 hold one pooled frame's pick (103, of pooled frame 22); 99 to 102 hold none.
    const auto mask = torch::stack({runsMask({{100, 104}}), runsMask({{99, 103}}), runsMask({{103, 104}})});
    // Pooled frame 21 picks floor(98.95) = 98 and frame 22 picks floor(103.66) = 103, so 99 to 102
    // go unread. Row 0 therefore pools the same single frame as row 2, and row 1 pools nothing
    // although four of its mask frames are set.
    const auto model = predictEmbedding(*model_, waveform, mask);
    const auto bias = checkpoint_->at("resnet.seg_1.bias").to(torch::kDouble);
    EXPECT_GT(largestDifference(model[0], bias), 0.1);
    // Without weight the pooled mean and deviation are zeros and the audio has no influence, hence
    // a tighter limit than in the comparisons with the reference network.
    EXPECT_LT(largestDifference(model[1], bias), 1e-6);
    // One pooled frame: its deviation is zero, not 0 / 0.
    EXPECT_TRUE(torch::isfinite(model).all().item<bool>());
    EXPECT_LT(largestDifference(model[0], model[2]), 1e-6);
    for (int64_t row = 0; row < rows; ++row)
        EXPECT_LT(largestDifference(model[row], referencePooled(*checkpoint_, framesOf(4), mask[row])), 1e-4) << row;
}

TEST_F(WespeakerConversion, RowWithoutWeightGivesTheEmbeddingLayersBias) {
    const auto waveform = torch::stack({voiceLikeAudio(5), voiceLikeAudio(6), torch::zeros({samples})});
    // Row 0 masked out entirely, row 1 with negative weights only; row 2 is silence over the whole
    // window.
    const auto mask = torch::stack({torch::zeros({maskFrames}), torch::full({maskFrames}, -1.0), torch::ones({maskFrames})});
    // Negative weights count as zero, so row 1 must behave like row 0 instead of dividing by a
    // negative sum. Row 2 has full weight, so it is compared with the reference and not with the
    // bias.
    const auto model = predictEmbedding(*model_, waveform, mask);
    EXPECT_TRUE(torch::isfinite(model).all().item<bool>());
    const auto bias = checkpoint_->at("resnet.seg_1.bias").to(torch::kDouble);
    for (int64_t row : {0, 1}) EXPECT_LT(largestDifference(model[row], bias), 1e-6) << row;
    // Without a bias clearly away from zero, a model that returned zeros could pass the check
    // above.
    EXPECT_GT(bias.abs().max().item<double>(), 0.1);
    EXPECT_LT(largestDifference(model, referenceEmbedding(*checkpoint_, waveform, mask)), 1e-4);

    const auto none = predictEmbedding(*model_, waveform, torch::zeros({rows, maskFrames}));
    for (int64_t row = 0; row < rows; ++row) EXPECT_LT(largestDifference(none[row], bias), 1e-6) << row;
}

TEST_F(WespeakerConversion, ToolkitExtractorSkipsAMaskWithoutWeightInsteadOfTakingTheBiasForAVoice) {
    const auto clip = voiceLikeAudio(10);
    const sonexa::EmbeddingExtractor extractor(model_);
    // A minimum activity of zero lets the empty mask through the activity test.
    const auto embeddings = extractor.getEmbeddings({clip.data_ptr<float>(), std::size_t(clip.numel())},
                                                    {std::vector<float>(maskFrames, 0.0f), std::vector<float>(maskFrames, 1.0f)},
                                                    0.0f);
    // One embedding per mask, in mask order. The weightless mask is expected to give a zero
    // vector, since the model alone would give the bias, a finite nonzero vector that could pass
    // for a speaker.
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0], std::vector<float>(embeddingSize, 0.0f));
    EXPECT_FALSE(sonexa::AudioValidation::validateEmbedding(embeddings[0]));
    EXPECT_TRUE(sonexa::AudioValidation::validateEmbedding(embeddings[1]));
    // No samples at all leave the mask row empty whatever the mask: no voice either.
    const auto silent = extractor.getEmbeddings({}, {std::vector<float>(maskFrames, 1.0f)}, 10.0f);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0], std::vector<float>(embeddingSize, 0.0f));
}

TEST_F(WespeakerConversion, ToolkitExtractorGetsTheRawEmbeddingOfARepeatedClip) {
    // 2.5 s of speech: the extractor repeats it four times over the ten seconds, and its all-ones
    // mask with it.
    const auto clip = voiceLikeAudio(9, 40000);
    const sonexa::EmbeddingExtractor extractor(model_);
    const auto embeddings = extractor.getEmbeddings({clip.data_ptr<float>(), std::size_t(clip.numel())},
                                                    {std::vector<float>(maskFrames, 1.0f)}, 10.0f);
    ASSERT_EQ(embeddings.size(), 1u);
    ASSERT_EQ(embeddings[0].size(), std::size_t(embeddingSize));
    auto waveform = torch::zeros({rows, samples});
    // Assigning to the temporary waveform[0] copies into the row it views. The other rows stay
    // silent with empty masks, so the reference skips the network pass for them.
    waveform[0] = clip.repeat({4});
    auto mask = torch::zeros({rows, maskFrames});
    mask[0].fill_(1.0);
    const auto reference = referenceEmbedding(*checkpoint_, waveform, mask)[0];
    // from_blob neither copies nor takes ownership, so embeddings must outlive extracted. It wants
    // a mutable pointer, hence the const_cast; the data is only read.
    const auto extracted = torch::from_blob(const_cast<float*>(embeddings[0].data()), {embeddingSize}, torch::kFloat);
    EXPECT_LT(largestDifference(extracted, reference), 1e-4);
    // Raw, as the speaker database expects to normalise it itself; and long enough to be accepted.
    EXPECT_GT(std::abs(reference.norm().item<double>() - 1.0), 0.1);
    EXPECT_TRUE(sonexa::AudioValidation::validateEmbedding(embeddings[0]));
}

// A damaged checkpoint is refused naming the tensor, and a model already in the folder stays.
class WespeakerRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        // The first model comes from other weights than the tests use (seed 3 against 5), so a
        // completed overwrite would show in the bytes.
        diarizerconvert::writeEmbeddingModel(randomCheckpoint(3), folder_.path());
        before_ = readFile(weightsFile());
        writtenAt_ = fs::last_write_time(weightsFile());
    }

    // Compares the full contents once per test; expectRefused relies on the cheaper write time, as
    // one test calls it for over 180 tensors.
    void TearDown() override { EXPECT_EQ(readFile(weightsFile()), before_); }

    fs::path weightsFile() const { return folder_.path() / "wespeaker_v2.mlmodelc/weights/weight.bin"; }

    // Converts over the existing model and expects a std::runtime_error whose text holds the
    // quoted tensor name and the problem. The quotes keep a name from matching inside a longer
    // one. An exception of another type is not caught here and fails the test.
    void expectRefused(const Tensors& checkpoint, const std::string& name, const std::string& problem) {
        try {
            diarizerconvert::writeEmbeddingModel(checkpoint, folder_.path());
            ADD_FAILURE() << name << ": converted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("\"" + name + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(problem), std::string::npos) << message;
        }
        // Untouched: a model written again, even with the same bytes, would carry a new time.
        EXPECT_EQ(fs::last_write_time(weightsFile()), writtenAt_) << name;
        // The model folder should be the single entry in the destination, so a temporary file or
        // folder left behind by a refusal is noticed.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_.path())) ++entries;
        EXPECT_EQ(entries, 1u) << name << ": something was left beside the model";
    }

    TempDir folder_;
    std::string before_;
    fs::file_time_type writtenAt_;
};

TEST_F(WespeakerRefusal, EveryTensorTheNetworkReadsIsRequired) {
    const Tensors complete = randomCheckpoint(5);
    const auto names = networkTensorNames();
    // There are 182 names: 5 for the first convolution and its normalisation, 160 for 16 blocks of
    // 10, 15 for three shortcuts of 5, and 2 for the embedding layer. The bound keeps the loop
    // from passing on an empty or shortened list.
    ASSERT_GT(names.size(), 180u);
    for (const auto& name : names) {
        Tensors damaged = complete;
        damaged.erase(name);
        expectRefused(damaged, name, "is missing");
    }
}

TEST_F(WespeakerRefusal, DamagedTensorsAreNamed) {
    // Some of the damages are near misses: [32, 9] holds the same 288 values as [32, 1, 3, 3], and
    // 2560 inputs are what the pooled means would need without the deviations.
    const struct {
        const char* name;
        std::function<torch::Tensor(const torch::Tensor&)> damage;
        const char* problem;
    } cases[] = {
        {"resnet.conv1.weight", [](const torch::Tensor& t) { return t.reshape({32, 9}); }, "has shape [32, 9]"},
        {"resnet.layer2.1.bn2.running_var", [](const torch::Tensor& t) { return t.narrow(0, 0, 63); }, "has shape [63]"},
        {"resnet.layer3.0.shortcut.0.weight", [](const torch::Tensor& t) { return t.repeat({1, 1, 3, 3}); }, "needs [128, 64, 1, 1]"},
        {"resnet.seg_1.weight", [](const torch::Tensor& t) { return t.narrow(1, 0, 2560); }, "needs [256, 5120]"},
        {"resnet.layer1.2.conv2.weight", [](const torch::Tensor& t) { return t.to(torch::kInt); }, "not floating point"},
        {"resnet.layer4.2.bn1.weight", [](const torch::Tensor& t) { auto c = t.clone(); c[7] = NAN; return c; }, "not finite"},
        {"resnet.layer2.0.bn1.running_var", [](const torch::Tensor& t) { auto c = t.clone(); c[0] = -1.0; return c; }, "negative variance"},
    };
    const Tensors complete = randomCheckpoint(5);
    for (const auto& c : cases) {
        // Copying the map copies tensor handles, not values, so damaged and complete share
        // storage. That is why the cases that change an element clone first; writing in place
        // would carry the damage into later cases.
        Tensors damaged = complete;
        damaged[c.name] = c.damage(complete.at(c.name));
        expectRefused(damaged, c.name, c.problem);
    }
}

TEST(WespeakerConversionNames, AcceptsTheNetworksOwnNamesWithoutThePrefix) {
    Tensors bare;
    for (const auto& [name, tensor] : randomCheckpoint(11)) bare[name.substr(std::string("resnet.").size())] = tensor;
    TempDir folder;
    diarizerconvert::writeEmbeddingModel(bare, folder.path());
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "wespeaker_v2.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "wespeaker_v2.mlmodelc/coremldata.bin"));
}

TEST(WespeakerConversionNames, RefusesASecondEmbeddingLayer) {
    Tensors checkpoint = randomCheckpoint(12);
    checkpoint["resnet.seg_2.weight"] = torch::zeros({256, 256});
    TempDir folder;
    EXPECT_THROW(
        {
            try {
                diarizerconvert::writeEmbeddingModel(checkpoint, folder.path());
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("\"resnet.seg_2.weight\""), std::string::npos) << error.what();
                // Rethrown so that EXPECT_THROW still sees the exception; the inner catch only
                // looks at the message.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(folder.path() / "wespeaker_v2.mlmodelc"));
}

TEST(WespeakerConversionNames, ATensorTheNetworkDoesNotUseIsRefusedByName) {
    Tensors checkpoint = randomCheckpoint(15);
    // A fourth block in the last stage: a deeper network than the one built.
    checkpoint["resnet.layer4.3.conv1.weight"] = torch::zeros({256, 256, 3, 3});
    TempDir folder;
    try {
        diarizerconvert::convertEmbeddingFolder(writeRepository(folder.path(), checkpoint), folder / "models");
        ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("\"resnet.layer4.3.conv1.weight\""), std::string::npos) << error.what();
    }
    // The models folder did not exist beforehand, and a refusal must not leave even an empty one.
    EXPECT_FALSE(fs::exists(folder / "models"));
}

// The published settings with one changed.
diarizertest::HyperParameters publishedWith(const std::string& key, diarizertest::HyperValue value) {
    auto settings = publishedHyperParameters();
    // A key that is not in the list changes nothing and leaves the published settings as they are.
    for (auto& [name, saved] : settings)
        if (name == key) saved = value;
    return settings;
}

TEST(WespeakerSettings, AFrontEndOtherThanTheOneBuiltIsRefusedByKey) {
    const Tensors checkpoint = randomCheckpoint(14);
    // The tensors are the same intact set in each case, so only the settings can cause the
    // refusal. An empty saved list stands for a checkpoint without settings, and an empty config
    // means that no config.yaml is written. Every string in named has to appear in the message;
    // for a contradiction that includes both values.
    const struct {
        const char* title;
        diarizertest::HyperParameters saved;
        std::string config;
        std::vector<std::string> named;
    } cases[] = {
        {"64 bins saved beside 80-bin tensors", publishedWith("num_mel_bins", int64_t{64}), "", {"\"num_mel_bins\"", "64"}},
        {"64 bins in config.yaml of a checkpoint that saved none", {}, "model:\n  num_mel_bins: 64\n",
         {"\"model.num_mel_bins\"", "64"}},
        {"config.yaml contradicting the saved settings", publishedHyperParameters(), "model:\n  num_mel_bins: 64\n",
         {"\"model.num_mel_bins\" is 64", "\"num_mel_bins\" 80"}},
        {"another frame shift", publishedWith("frame_shift", int64_t{20}), "", {"\"frame_shift\"", "20"}},
        {"dither", publishedWith("dither", 1.0), "", {"\"dither\""}},
        {"another window", publishedWith("window_type", std::string("povey")), "", {"\"window_type\"", "povey"}},
        {"the frame energy", publishedWith("use_energy", true), "", {"\"use_energy\""}},
        {"another sample rate", publishedWith("sample_rate", int64_t{8000}), "", {"\"sample_rate\"", "8000"}},
    };
    for (const auto& c : cases) {
        TempDir folder;
        const fs::path repository = writeRepository(folder.path(), checkpoint, c.saved);
        if (!c.config.empty()) testsupport::writeFile(repository / "config.yaml", c.config);
        try {
            diarizerconvert::convertEmbeddingFolder(repository, folder / "models");
            ADD_FAILURE() << c.title << ": converted";
        } catch (const std::runtime_error& error) {
            for (const auto& part : c.named)
                EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << c.title << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(folder / "models")) << c.title;
    }
}

TEST(WespeakerSettings, AConfigurationAgreeingWithTheSavedSettingsIsAccepted) {
    TempDir folder;
    const fs::path repository = writeRepository(folder.path(), randomCheckpoint(16));
    // Only some settings are repeated, so a partial config.yaml is acceptable, and 25.0 stands
    // against a saved integer 25, so agreement goes by value and not by type.
    testsupport::writeFile(repository / "config.yaml",
                           "model:\n  sample_rate: 16000\n  num_mel_bins: 80\n  frame_length: 25.0\n  dither: 0.0\n"
                           "  window_type: hamming\n  use_energy: false\n");
    diarizerconvert::convertEmbeddingFolder(repository, folder / "models");
    EXPECT_TRUE(fs::is_regular_file(folder / "models" / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin"));
}

} // namespace
