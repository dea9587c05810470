/*
 * Converts randomly weighted segmentation checkpoints and compares the resulting models with a
 * reference computed directly from the same weights. The main path runs from random weights
 * through a checkpoint file and the converter to a loaded model, whose answer for a ten-second
 * chunk is set against referenceSegments. Other tests break one tensor, one configuration key or
 * one saved setting, and check that the error names it and that no model is written or replaced.
 * The weights, the configuration text and the saved settings come from one SegmentationShape, so a
 * test controls exactly where they disagree.
 */
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "conversion/diarizer/CheckpointFolders.h"
#include "conversion/diarizer/DiarizerConversion.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "toolkit/diarization/SegmentationProcessor.h"

#include <gtest/gtest.h>

using diarizerconvert::CheckpointError;
using namespace diarizertest;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {

// Runs the model on one chunk and returns its answer in double precision. The leading batch axis
// is kept, so callers take element 0 before comparing with the reference, which has no such axis.
torch::Tensor segmentsOf(const platform::MLModel& model, const torch::Tensor& audio) {
    // 160000 samples are ten seconds at 16 kHz. The audio tensor must hold at least that many
    // floats, since the copy loop reads it through a raw pointer.
    auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 160000}, MLMultiArrayDataType::float32);
    // The raw pointer walk is valid only for elements that lie next to each other, which
    // contiguous() guarantees even for a strided view.
    const auto values = audio.contiguous();
    for (int64_t i = 0; i < 160000; ++i) input->setValue(i, values.data_ptr<float>()[i]);
    const auto result = model.prediction(platform::MLDictionaryFeatureProvider({{"audio", input}}));
    const auto output = result->featureValue("segments")->multiArrayValue();
    // Takes the shape the model reports instead of the expected one, so the caller's shape
    // assertion tests the model.
    auto tensor = torch::empty(output->shape(), torch::kDouble);
    for (int64_t i = 0; i < output->count(); ++i) tensor.data_ptr<double>()[i] = output->value(i);
    return tensor;
}

// Converts through the published file layout: the checkpoint is written and read back first.
fs::path convert(const testsupport::TempDir& folder, const Tensors& weights, const SegmentationShape& shape) {
    writeCheckpoint(folder / "segmentation-3.0" / "pytorch_model.bin", weights);
    const auto stateDict = diarizerconvert::readCheckpoint(folder / "segmentation-3.0" / "pytorch_model.bin");
    // No saved settings go in here, so the configuration text alone tells the converter the shape.
    // It must be rendered from the same shape as the weights.
    diarizerconvert::writeSegmentationModel(stateDict, segmentationConfig(shape), folder / "models");
    return folder / "models" / "pyannote_segmentation.mlmodelc";
}

// The title becomes part of the gtest name, which allows letters, digits and underscores but no
// spaces.
struct ShapeCase {
    const char* title;
    SegmentationShape shape;
};

class ConvertedSegmentation : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ConvertedSegmentation, MatchesTheReferenceOnTenSecondChunks) {
    testsupport::TempDir folder;
    const SegmentationShape shape = GetParam().shape;
    const Tensors weights = randomSegmentationWeights(shape, 11);
    const auto model = platform::MLModel::load(convert(folder, weights, shape));
    for (uint64_t seed : {1, 2}) {
        const auto audio = testChunk(seed);
        const auto expected = referenceSegments(weights, shape, audio);
        // 589 follows from the layers: 160000 samples with a 251-wide filter at stride 10 give
        // 15975 frames, pooling by three gives 5325, a width-5 convolution 5321, pooling 1773,
        // another convolution 1769, and the last pooling 589. The 7 are the classes: nobody, three
        // single speakers and three pairs.
        ASSERT_EQ(expected.sizes(), (c10::IntArrayRef{589, 7}));
        const auto segments = segmentsOf(*model, audio);
        ASSERT_EQ(segments.sizes(), (c10::IntArrayRef{1, 589, 7}));
        // The largest single difference over all frames and classes counts, so one bad frame fails
        // the test however good the average is.
        EXPECT_LT((segments[0] - expected).abs().max().item<double>(), 1e-4);
        // The comparison means something only if the network's answer follows the signal: the
        // log-probabilities move along the chunk by far more than the tolerance.
        const double spread = (std::get<0>(expected.max(0)) - std::get<0>(expected.min(0))).max().item<double>();
        // For each class the spread is its highest minus its lowest log-probability over the
        // frames, and the largest of the seven is used. The bound is 100 times the tolerance
        // above, so a converted model giving a constant answer could not pass.
        EXPECT_GT(spread, 0.01);
    }
}

// The second case leaves the time axis and window out of the state dict, so they have to be
// computed. The last has no linear layers, so its classifier reads the 48 LSTM outputs directly.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvertedSegmentation,
    ::testing::Values(ShapeCase{"published", {}},
                      ShapeCase{"sincTimeAxisAndWindowLeftOut", {10, 128, 4, true, 128, 2, false}},
                      ShapeCase{"smallerStack", {10, 64, 2, true, 32, 1, true}},
                      ShapeCase{"oneDirectionNoLinearLayers", {10, 48, 3, false, 48, 0, true}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(SegmentationConversion, TheToolkitsSegmentationProcessorDecodesTheConvertedModel) {
    testsupport::TempDir folder;
    const SegmentationShape shape;
    const Tensors weights = randomSegmentationWeights(shape, 5);
    const auto model = platform::MLModel::load(convert(folder, weights, shape));
    const auto audio = testChunk(3);
    // testChunk returns a freshly cloned one-dimensional float tensor, so its samples lie in one
    // block and the pointer pair spans them all.
    const std::vector<float> samples(audio.data_ptr<float>(), audio.data_ptr<float>() + audio.numel());
    const auto [activities, output] = sonexa::SegmentationProcessor().getSegments(samples, *model, 160000);
    // The samples fill exactly one chunk of 160000, so one entry of 589 frames is expected. Both
    // sizes are asserted first because the loop below indexes by them.
    ASSERT_EQ(activities.size(), 1u);
    ASSERT_EQ(activities[0].size(), 589u);
    // Row k lists which of the three speakers are active in class k. Class 0 is silence, 1 to 3
    // are single speakers and 4 to 6 are pairs; class 5, for example, means speakers 0 and 2.
    const int speakersOf[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    // The expected classes come from the reference and not from the converted model, so a wrong
    // class order in either the model or the processor shows up here.
    const auto classes = referenceSegments(weights, shape, audio).argmax(1);
    for (int64_t frame = 0; frame < 589; ++frame) {
        const auto k = classes[frame].item<int64_t>();
        for (int speaker = 0; speaker < 3; ++speaker)
            ASSERT_EQ(activities[0][frame][speaker], float(speakersOf[k][speaker])) << "frame " << frame;
    }
}

// The state dict with one change, and what the refusal must name.
struct BrokenWeights {
    const char* title;
    // Edits a complete, valid state dict in place, so the refusal can be traced to this one
    // change.
    std::function<void(Tensors&)> change;
    // Each of these strings must occur in the error message. Tensor names carry their quotes so
    // that a longer name does not match.
    std::vector<std::string> named;
};

class RefusedWeights : public ::testing::TestWithParam<BrokenWeights> {};

// Places a good model, tries to convert broken weights into the same folder, and checks that the
// error is specific and the files of the first model are unchanged byte for byte.
TEST_P(RefusedWeights, NameTheTensorAndLeaveThePreviousModel) {
    testsupport::TempDir folder;
    const SegmentationShape shape;
    const fs::path placed = convert(folder, randomSegmentationWeights(shape, 1), shape);
    const std::string description = testsupport::readFile(placed / "coremldata.bin");
    const std::string archive = testsupport::readFile(placed / "weights" / "weight.bin");

    // Another seed than the placed model's, so that a weight file written before the refusal would
    // differ from the saved bytes.
    Tensors broken = randomSegmentationWeights(shape, 2);
    GetParam().change(broken);
    try {
        diarizerconvert::writeSegmentationModel(broken, segmentationConfig(shape), folder / "models");
        FAIL() << "converted without complaint";
    } catch (const CheckpointError& error) {
        for (const auto& part : GetParam().named)
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
    }
    EXPECT_EQ(testsupport::readFile(placed / "coremldata.bin"), description);
    EXPECT_EQ(testsupport::readFile(placed / "weights" / "weight.bin"), archive);
    // Counts the direct entries of the folder. The model itself is one, so a leftover temporary
    // file or folder would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "models"), fs::directory_iterator()), 1)
        << "something beside the model was left in the model folder";
}

// With the default shape the LSTM has layers l0 to l3, so the first case removes a tensor of the
// last layer. The integer bias has the right length of 128 and is wrong only in its type. Where a
// shape is wrong, the message must give the shape found, and for the convolution and the
// classifier also the one expected.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, RefusedWeights,
    ::testing::Values(
        BrokenWeights{"missingLstmTensor", [](Tensors& w) { w.erase("lstm.weight_hh_l3_reverse"); },
                      {"\"lstm.weight_hh_l3_reverse\"", "missing"}},
        BrokenWeights{"missingSincBand", [](Tensors& w) { w.erase("sincnet.conv1d.0.filterbank.band_hz_"); },
                      {"\"sincnet.conv1d.0.filterbank.band_hz_\"", "missing"}},
        BrokenWeights{"narrowConvolution",
                      [](Tensors& w) { w["sincnet.conv1d.1.weight"] = torch::zeros({60, 80, 3}); },
                      {"\"sincnet.conv1d.1.weight\"", "[60, 80, 3]", "[60, 80, 5]"}},
        BrokenWeights{"multiLabelClassifier", [](Tensors& w) { w["classifier.weight"] = torch::zeros({3, 128}); },
                      {"\"classifier.weight\"", "[3, 128]", "[7, 128]"}},
        BrokenWeights{"integerWeights",
                      [](Tensors& w) { w["linear.0.bias"] = torch::zeros({128}, torch::kLong); },
                      {"\"linear.0.bias\"", "floating-point"}},
        BrokenWeights{"windowOfAnotherLength",
                      [](Tensors& w) { w["sincnet.conv1d.0.filterbank.window_"] = torch::ones({100}); },
                      {"\"sincnet.conv1d.0.filterbank.window_\"", "[100]"}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(SegmentationConversion, AConfigurationTheDiarizerCannotUseIsRefusedByKey) {
    testsupport::TempDir folder;
    const SegmentationShape shape;
    const Tensors weights = randomSegmentationWeights(shape, 4);
    const std::string published = segmentationConfig(shape);
    // Swaps the first occurrence of a piece of the published text. If the piece is not there, find
    // returns npos and replace throws std::out_of_range, so a case that no longer matches the text
    // of segmentationConfig fails instead of testing nothing.
    auto replaced = [&published](const std::string& from, const std::string& to) {
        std::string text = published;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The hidden_size pattern runs on into the next line because the linear section has a
    // hidden_size of 128 too; num_layers: 4 ties it to the LSTM. The last entry does not parse at
    // all, so the message is searched for the parse complaint instead of a key.
    const std::pair<std::string, std::string> cases[] = {
        {replaced("max_speakers_per_frame: 2", "max_speakers_per_frame: 3"), "task.max_speakers_per_frame"},
        {replaced("max_speakers_per_chunk: 3", "max_speakers_per_chunk: 4"), "task.max_speakers_per_chunk"},
        {replaced("sample_rate: 16000", "sample_rate: 8000"), "model.sample_rate"},
        {replaced("stride: 10", "stride: 5"), "model.sincnet.stride"},
        {replaced("monolithic: true", "monolithic: false"), "model.lstm.monolithic"},
        {replaced("hidden_size: 128\n    num_layers: 4", "hidden_size: many\n    num_layers: 4"), "model.lstm.hidden_size"},
        {replaced("bidirectional: true", "bidirectional: sometimes"), "model.lstm.bidirectional"},
        {"model: [unclosed\n", "not YAML"},
    };
    for (const auto& [config, key] : cases) {
        try {
            diarizerconvert::writeSegmentationModel(weights, config, folder / "models");
            ADD_FAILURE() << "converted with " << key;
        } catch (const CheckpointError& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
    // All cases share one folder, so this single check after the loop covers every refusal.
    EXPECT_FALSE(fs::exists(folder / "models" / "pyannote_segmentation.mlmodelc"));
}

// The weights have the published shape and the configuration has no model section. A default that
// differed, such as three LSTM layers, would not fit these tensors or would miss the reference.
TEST(SegmentationConversion, KeysLeftOutOfTheConfigurationTakeThePublishedValues) {
    testsupport::TempDir folder;
    const SegmentationShape shape;
    const Tensors weights = randomSegmentationWeights(shape, 6);
    diarizerconvert::writeSegmentationModel(weights, "task:\n  duration: 10.0\n", folder / "models");
    const auto model = platform::MLModel::load(folder / "models" / "pyannote_segmentation.mlmodelc");
    const auto audio = testChunk(4);
    EXPECT_LT((segmentsOf(*model, audio)[0] - referenceSegments(weights, shape, audio)).abs().max().item<double>(), 1e-4);
}

// The repository folder as a download leaves it: the checkpoint in its published layout saving
// `saved` as its settings, and `config` as its config.yaml.
fs::path writeRepository(const testsupport::TempDir& folder, const Tensors& weights, const HyperParameters& saved,
                         const std::string& config) {
    const fs::path repository = folder / "segmentation-3.0";
    writeCheckpoint(repository / "pytorch_model.bin", weights, CheckpointLayout::training, saved);
    testsupport::writeFile(repository / "config.yaml", config);
    return repository;
}

// config.yaml of a training run whose model section is left to the checkpoint.
constexpr const char* taskOnlyConfig = "task:\n  max_speakers_per_chunk: 3\n  max_speakers_per_frame: 2\n";

// The shape differs from the published one and config.yaml says nothing about the model, so
// falling back to the published values instead of the saved settings could not reproduce the
// reference.
TEST(SegmentationSettings, TheSettingsSavedInTheCheckpointBuildTheNetwork) {
    testsupport::TempDir folder;
    const SegmentationShape shape{10, 64, 2, true, 32, 1, true};
    const Tensors weights = randomSegmentationWeights(shape, 21);
    diarizerconvert::convertSegmentationFolder(
        writeRepository(folder, weights, segmentationHyperParameters(shape), taskOnlyConfig), folder / "models");
    const auto model = platform::MLModel::load(folder / "models" / "pyannote_segmentation.mlmodelc");
    const auto audio = testChunk(5);
    EXPECT_LT((segmentsOf(*model, audio)[0] - referenceSegments(weights, shape, audio)).abs().max().item<double>(), 1e-4);
}

TEST(SegmentationSettings, AConfigurationContradictingTheSavedSettingsIsRefusedByKey) {
    const SegmentationShape published;
    const Tensors weights = randomSegmentationWeights(published, 22);
    // Renders the configuration of the published shape with one field changed. Weights and saved
    // settings stay as published, so that field is the only contradiction.
    auto changed = [](auto change) {
        SegmentationShape shape;
        change(shape);
        return segmentationConfig(shape);
    };
    const std::pair<std::string, std::string> cases[] = {
        {changed([](SegmentationShape& s) { s.layers = 3; }), "lstm.num_layers"},
        {changed([](SegmentationShape& s) { s.hidden = 64; }), "lstm.hidden_size"},
        {changed([](SegmentationShape& s) { s.bidirectional = false; }), "lstm.bidirectional"},
        {changed([](SegmentationShape& s) { s.linearLayers = 1; }), "linear.num_layers"},
    };
    for (const auto& [config, key] : cases) {
        // A new folder for each case, so the check that no models folder exists cannot be affected
        // by an earlier case.
        testsupport::TempDir folder;
        try {
            diarizerconvert::convertSegmentationFolder(
                writeRepository(folder, weights, segmentationHyperParameters(published), config), folder / "models");
            ADD_FAILURE() << "converted with a contradicting " << key;
        } catch (const CheckpointError& error) {
            const std::string message = error.what();
            // The message must name the setting twice, as the configuration spells it and as the
            // checkpoint does. The quotes keep the two searches apart: without them the second key
            // would be found inside the first, as lstm.num_layers is in model.lstm.num_layers.
            EXPECT_NE(message.find("\"model." + key + "\""), std::string::npos) << message;
            EXPECT_NE(message.find("\"" + key + "\""), std::string::npos) << message;
        }
        EXPECT_FALSE(fs::exists(folder / "models")) << key;
    }
}

TEST(SegmentationSettings, TensorsTheBuiltNetworkLeavesOverAreRefusedByName) {
    const SegmentationShape published;
    SegmentationShape threeLayers;
    threeLayers.layers = 3;
    Tensors stray = randomSegmentationWeights(published, 23);
    stray["linear.2.weight"] = torch::zeros({128, 128});
    // In the first case the weights have four LSTM layers and the settings name three. The fourth
    // leaves two directions of four tensors each, two weights and two biases, which makes the 8 in
    // the message. In the second, one extra tensor is left over.
    const struct {
        const char* title;
        Tensors weights;
        HyperParameters saved;
        std::vector<std::string> named;
    } cases[] = {
        {"a fourth LSTM layer the settings leave out", randomSegmentationWeights(published, 23),
         segmentationHyperParameters(threeLayers),
         {"\"lstm.weight_ih_l3\"", "\"lstm.weight_hh_l3_reverse\"", "8 tensor(s)"}},
        {"a stray linear layer", stray, segmentationHyperParameters(published), {"\"linear.2.weight\"", "1 tensor(s)"}},
    };
    for (const auto& c : cases) {
        testsupport::TempDir folder;
        try {
            // The configuration has no model section, so it cannot contradict the saved settings,
            // and the refusal has to come from the tensors left over.
            diarizerconvert::convertSegmentationFolder(writeRepository(folder, c.weights, c.saved, taskOnlyConfig),
                                                       folder / "models");
            ADD_FAILURE() << c.title << ": converted";
        } catch (const CheckpointError& error) {
            for (const auto& part : c.named)
                EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << c.title << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(folder / "models")) << c.title;
    }
}

} // namespace
