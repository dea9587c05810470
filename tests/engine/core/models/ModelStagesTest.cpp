/*
 * Runs the mel and encoder stages on small real models and checks loading, input checks and the
 * numbers they compute. Audio goes in as a 480000-sample array, the extractor turns it into
 * log-mel features, and the encoder turns those into embeddings. Expected values come from
 * formulas worked out in the test, not from stored results. The models are read from the test
 * model directory, so they must exist before these tests run.
 */
#include "engine/core/models/AudioEncoder.h"
#include "engine/core/models/FeatureExtractor.h"
#include "engine/core/WhisperError.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLError.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using auralex::AudioEncoder;
using auralex::FeatureExtractor;
using auralex::MultiArrayOutput;
using auralex::WhisperError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const std::filesystem::path models = testsupport::testModelsDir() / "engine-audio";
const std::filesystem::path melModel = models / "MelSpectrogram.mlmodelc";
const std::filesystem::path encoderModel = models / "AudioEncoder.mlmodelc";
constexpr auto cpu = platform::MLComputeUnits::cpuOnly;

// A stage value that is not a multi-array.
struct NotAnArray : auralex::AudioProcessorOutputType, auralex::FeatureExtractorOutputType {};

// Builds one full input window by calling `sample` with each index. The length has to match the
// 480000 samples that the mel model declares.
std::shared_ptr<MultiArrayOutput> window(const std::function<float(int64_t)>& sample) {
    auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{480000}, MLMultiArrayDataType::float32);
    float* data = array->data<float>();
    for (int64_t i = 0; i < 480000; ++i) data[i] = sample(i);
    return std::make_shared<MultiArrayOutput>(array);
}

std::function<float(int64_t)> tone(double hz, double amplitude) {
    return [=](int64_t n) { return float(amplitude * std::sin(2 * std::numbers::pi * hz * double(n) / 16000.0)); };
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result; a null array
// is therefore passed on to the caller.
std::shared_ptr<MLMultiArray> melOf(FeatureExtractor& extractor, const std::shared_ptr<MultiArrayOutput>& audio) {
    auto features = auralex::multiArrayOf(extractor.logMelSpectrogram(audio).get());
    EXPECT_TRUE(features);
    return features;
}

// Centre frequency of Slaney mel band m of 80 between 0 and 8 kHz.
double bandCentreHz(int m) {
    // The Slaney scale is linear up to 1000 Hz, at 200/3 Hz per mel, so 1000 Hz is mel 15; above
    // that each mel multiplies the frequency by a fixed factor.
    const double logStep = std::log(6.4) / 27.0;
    const double top = 15.0 + std::log(8.0) / logStep;
    // The 80 centres divide the range from 0 to `top` into 81 equal steps. With `top` at about
    // 45.25, band 26 sits at mel 15.08, or roughly 1006 Hz, which makes it the nearest band to a
    // 1000 Hz tone.
    const double mel = top * (m + 1) / 81.0;
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp(logStep * (mel - 15.0));
}

// Checks the kind and the message together, which EXPECT_THROW cannot do. An exception of another
// type is not caught here and fails the test by itself.
void expectWhisperError(const std::function<void()>& call, WhisperError::Kind kind, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.message(), message);
    }
}

TEST(ModelWrappers, derivedValuesComeFromTheLoadedDescription) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    // Nothing loaded: every value absent, and callers fall back to 480000 samples.
    EXPECT_FALSE(extractor.melBinCount());
    EXPECT_FALSE(extractor.windowSampleCount());
    EXPECT_FALSE(encoder.embeddingDimension());
    EXPECT_FALSE(encoder.outputFrameCount());
    EXPECT_EQ(extractor.modelState(), vantor::ModelState::unloaded);

    // The last argument asks for a prewarm only; with false the model stays loaded afterwards.
    extractor.loadModel(melModel, cpu, false);
    encoder.loadModel(encoderModel, cpu, false);
    EXPECT_EQ(extractor.modelState(), vantor::ModelState::loaded);
    EXPECT_EQ(extractor.windowSampleCount(), 480000);
    EXPECT_EQ(extractor.melBinCount(), 80);
    EXPECT_EQ(encoder.embeddingDimension(), 4);
    EXPECT_EQ(encoder.outputFrameCount(), 1500);
    EXPECT_EQ(extractor.model()->configuration().computeUnits, cpu);

    // A model without the features each value reads.
    FeatureExtractor wrongModel;
    // Loading does not check that the model suits the wrapper, so the mismatch shows only as
    // absent values.
    wrongModel.loadModel(encoderModel, cpu, false);
    EXPECT_FALSE(wrongModel.melBinCount());
    EXPECT_FALSE(wrongModel.windowSampleCount());
}

TEST(ModelWrappers, prewarmAndFailedLoadsLeaveTheRightModel) {
    FeatureExtractor extractor;
    extractor.loadModel(melModel, cpu, false);
    const auto loaded = extractor.model();
    ASSERT_TRUE(loaded);

    // A failed load must leave the earlier model in place, as the same object and not a reloaded
    // copy.
    EXPECT_THROW(extractor.loadModel(models / "Missing.mlmodelc", cpu, false), platform::MLError);
    EXPECT_EQ(extractor.model(), loaded);

    // A prewarm ends with nothing loaded, even when a model was loaded before it.
    extractor.loadModel(melModel, cpu, true);
    EXPECT_FALSE(extractor.model());
    EXPECT_EQ(extractor.modelState(), vantor::ModelState::unloaded);

    extractor.loadModel(melModel, cpu, false);
    extractor.unloadModel();
    EXPECT_FALSE(extractor.model());
}

TEST(ModelWrappers, inputsAreCheckedBeforeTheModel) {
    FeatureExtractor emptyExtractor;
    AudioEncoder emptyEncoder;
    AudioEncoder loadedEncoder;
    loadedEncoder.loadModel(encoderModel, cpu, false);
    // This type derives from the output types of both stages, so one object can serve as the wrong
    // input for either.
    const auto other = std::make_shared<NotAnArray>();
    const auto samples = window([](int64_t) { return 0.0f; });
    const auto features = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 80, 1, 3000}, MLMultiArrayDataType::float32);

    const auto badInput = WhisperError::Kind::audioProcessingFailed;
    const auto noModel = WhisperError::Kind::modelsUnavailable;
    // Wrappers without a model report the bad input first; only with an input of the right type do
    // they report the missing model. The errors come from the call itself, before any result is
    // returned.
    expectWhisperError([&] { emptyExtractor.logMelSpectrogram(other); }, badInput, "FeatureExtractor input must be MLMultiArray");
    expectWhisperError([&] { emptyEncoder.encodeFeatures(other); }, badInput, "AudioEncoder input must be MLMultiArray");
    expectWhisperError([&] { loadedEncoder.encodeFeatures(other); }, badInput, "AudioEncoder input must be MLMultiArray");
    expectWhisperError([&] { emptyExtractor.logMelSpectrogram(samples); }, noModel, "Models are unavailable");
    expectWhisperError([&] { emptyEncoder.encodeMultiArray(features); }, noModel, "Models are unavailable");

    // The model is loaded and the features have the right shape, so the stop request, made before
    // the call, is the only reason to fail.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(loadedEncoder.encodeMultiArray(features, stop.get_token()), platform::CancellationError);
}

TEST(ModelWrappers, melStageComputesLogMelFeatures) {
    FeatureExtractor extractor;
    extractor.loadModel(melModel, cpu, false);

    // Silence: every value sits at the floor, log10(1e-10) scaled: (-10 + 4) / 4.
    const auto silent = melOf(extractor, window([](int64_t) { return 0.0f; }));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->shape(), (std::vector<int64_t>{1, 80, 1, 3000}));
    // The step of 997 is shorter than a row of 3000 frames, so every mel band is visited, at
    // changing frame positions, without checking all 240000 values.
    for (int64_t i = 0; i < silent->count(); i += 997) EXPECT_FLOAT_EQ(float(silent->value(i)), -1.5f);

    // A tone's energy lands in the band whose centre is nearest its frequency.
    struct Case { double hz; };
    for (const Case c : {Case{300}, Case{1000}, Case{3000}}) {
        const auto mel = melOf(extractor, window(tone(c.hz, 0.5)));
        // Reads frame 1500, the middle of the window, where the tone is steady and the edges of
        // the audio have no effect.
        int peak = 0;
        for (int m = 1; m < 80; ++m)
            if (mel->value({0, m, 0, 1500}) > mel->value({0, peak, 0, 1500})) peak = m;
        int nearest = 0;
        for (int m = 1; m < 80; ++m)
            if (std::abs(bandCentreHz(m) - c.hz) < std::abs(bandCentreHz(nearest) - c.hz)) nearest = m;
        // A tone between two centres can peak in either band, so a difference of one is accepted.
        EXPECT_LE(std::abs(peak - nearest), 1) << c.hz << " Hz";
    }

    // 20 dB less amplitude is two decades of power: 0.5 lower after the (x + 4) / 4 scaling.
    const auto loud = melOf(extractor, window(tone(1000, 0.5)));
    const auto quiet = melOf(extractor, window(tone(1000, 0.05)));
    int peak = 0;
    for (int m = 1; m < 80; ++m)
        if (loud->value({0, m, 0, 1500}) > loud->value({0, peak, 0, 1500})) peak = m;
    // Both spectra are read at the loud tone's peak band, so the difference reflects the amplitude
    // alone.
    EXPECT_NEAR(loud->value({0, peak, 0, 1500}) - quiet->value({0, peak, 0, 1500}), 0.5, 1e-3);
}

TEST(ModelWrappers, encoderStageReturnsTheModelsEmbeddings) {
    FeatureExtractor extractor;
    AudioEncoder encoder;
    extractor.loadModel(melModel, cpu, false);
    encoder.loadModel(encoderModel, cpu, false);

    // The extractor's output is handed to the encoder unchanged, as in the real chain, and
    // unwrapped separately to compute the expected means.
    const auto features = extractor.logMelSpectrogram(window(tone(440, 0.3)));
    const auto mel = auralex::multiArrayOf(features.get());
    const auto embeds = auralex::multiArrayOf(encoder.encodeFeatures(features).get());
    ASSERT_TRUE(embeds);
    ASSERT_EQ(embeds->shape(), (std::vector<int64_t>{1, 4, 1, 1500}));
    // The test encoder averages frame pairs over four bands of 20 mel bins.
    for (int d = 0; d < 4; ++d) {
        for (int t : {0, 700, 1499}) {
            double expected = 0;
            // Each value is the mean of 20 bins over two frames, hence the division by 40. For d =
            // 1 and t = 1499 these are bins 20 to 39 of frames 2998 and 2999, the last pair of the
            // window.
            for (int m = 20 * d; m < 20 * (d + 1); ++m)
                expected += (mel->value({0, m, 0, 2 * t}) + mel->value({0, m, 0, 2 * t + 1})) / 40.0;
            EXPECT_NEAR(embeds->value({0, d, 0, t}), expected, 1e-4) << "band " << d << " frame " << t;
        }
    }
}

} // namespace
