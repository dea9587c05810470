/*
 * Runs the inference helper on small generated models: single steps with explicit state, the cache
 * of compiled packages, and the errors for models or metadata that do not fit. A step takes a
 * state and gives back a new one, so the tests chain calls by passing step.state on. The cache
 * test points XDG_CACHE_HOME at a temporary folder before it asks for a compiled model, and copies
 * the fixture into a second folder because it alters it.
 */
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/diarization/streaming/lseend/LSEENDTestEngine.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include <nlohmann/json.hpp>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"

namespace fs = std::filesystem;
using namespace sonexa;
using lseendtest::kModels;

namespace {

// A missing folder counts as 0, because directory_iterator would throw on it.
std::size_t entries(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Flattens the 1 x 5 x 2 buffer to 10 floats, so slot r, column c is at index 2 * r + c. The
// newest frame is in slot 4, at indexes 8 and 9.
std::vector<float> topBuffer(const LSEENDModelState& state) {
    std::vector<float> values(std::size_t(state.topBuffer->count()));
    state.topBuffer->copyElementsTo(values.data(), platform::MLMultiArrayDataType::float32);
    return values;
}

} // namespace

TEST(LSEENDInferenceHelperTest, LoadsAndSteps) {
    testsupport::TempDir caches;
    testsupport::ScopedEnv cacheHome("XDG_CACHE_HOME", caches.path().string());
    const auto engine = lseendtest::engine();
    // A compiled model is used in place: the cache is not even created.
    EXPECT_FALSE(fs::exists(caches / "LS-EENDCompiledModels"));
    EXPECT_EQ(engine->targetSampleRate(), 8000);
    EXPECT_EQ(engine->modelFrameHz(), 10.0);
    EXPECT_EQ(engine->decodeMaxSpeakers(), 4);
    // 688 samples of feature context are 0.086 s, and the delay of 4 frames at 10 Hz adds 0.4 s.
    EXPECT_NEAR(engine->streamingLatencySeconds(), 0.486, 1e-12);

    auto state = engine->makeInitialState();
    EXPECT_EQ(state.topBuffer->shape(), (std::vector<std::int64_t>{1, 5, 2}));
    // A frame whose centre block is loud in the low bands is speaker 1 of the full outputs, four steps later.
    std::vector<float> loud(345, 0.0f);
    // Blocks hold 23 bands and 7 of them come before the centre one, so these are indexes 161 to
    // 166.
    for (int band = 0; band < 6; ++band) loud[std::size_t(7 * 23 + band)] = 5.0f;
    auto step = engine->step(loud, state, 1, 1);
    EXPECT_EQ(step.logits, (std::vector<float>{-4, -4, -4, -4}));
    // The frame enters at slot 4 (index 8). Each further step moves it down one slot, so after
    // four silent steps it has reached slot 0 and shows in the logits.
    EXPECT_EQ(topBuffer(step.state)[8], 1.0f);
    for (int i = 0; i < 4; ++i) step = engine->step(std::vector<float>(345, 0.0f), step.state, 1, 1);
    EXPECT_EQ(step.logits, (std::vector<float>{-4, 4, -4, -4}));
    // The old state is untouched: a step returns a new one.
    EXPECT_EQ(topBuffer(state), std::vector<float>(10, 0.0f));

    // A short frame is padded with zeros, not with the previous step's tail.
    auto next = engine->step(loud, engine->makeInitialState(), 1, 1);
    // The 100 values given end before index 161, so a 1 at index 8 could only come from the
    // earlier input. The loud frame itself has moved from slot 4 to slot 3, index 6.
    next = engine->step(std::span(loud).first(100), next.state, 1, 1);
    EXPECT_EQ(topBuffer(next.state)[8], 0.0f);
    EXPECT_EQ(topBuffer(next.state)[6], 1.0f);
    const auto copy = next.state.copy();
    // This compares the pointers: the copy must hold another array, with equal contents.
    EXPECT_NE(copy.topBuffer, next.state.topBuffer);
    EXPECT_EQ(topBuffer(copy), topBuffer(next.state));
}

TEST(LSEENDInferenceHelperTest, PackagesCompileOnceIntoTheCache) {
    testsupport::TempDir caches, work;
    testsupport::ScopedEnv cacheHome("XDG_CACHE_HOME", caches.path().string());
    const fs::path package = work / "ls_eend_ami_step.mlpackage";
    fs::copy(kModels / "AMI" / "ls_eend_ami_step.mlpackage", package, fs::copy_options::recursive);
    const fs::path cache = caches / "LS-EENDCompiledModels";

    const auto first = LSEENDInferenceHelper::compiledModelURL(package);
    EXPECT_EQ(first.parent_path(), cache);
    EXPECT_EQ(first.filename().string(), "ls_eend_ami_step-" + LSEENDInferenceHelper::modelFingerprint(package) + ".mlmodelc");
    EXPECT_EQ(LSEENDInferenceHelper::modelFingerprint(package).size(), 16u);
    const auto compiledAt = fs::last_write_time(first / "coremldata.bin");
    EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), first);
    // An unchanged write time shows that the second call reused the entry and did not compile
    // again.
    EXPECT_EQ(fs::last_write_time(first / "coremldata.bin"), compiledAt);
    EXPECT_EQ(entries(cache), 1u);

    // Hidden files take no part; a touched file gives a new fingerprint and a second entry.
    std::ofstream(package / ".DS_Store") << "x";
    EXPECT_EQ(LSEENDInferenceHelper::compiledModelURL(package), first);
    // A second later than it was written: a different time whatever the file system's resolution.
    const fs::path touchedFile = package / "Data" / "com.apple.CoreML" / "model.mlmodel";
    fs::last_write_time(touchedFile, fs::last_write_time(touchedFile) + std::chrono::seconds(1));
    const auto touched = LSEENDInferenceHelper::compiledModelURL(package);
    EXPECT_NE(touched, first);
    EXPECT_EQ(entries(cache), 2u);

    // Names are relative to the package: a moved package keeps its fingerprint.
    const std::string before = LSEENDInferenceHelper::modelFingerprint(package);
    fs::create_directories(work / "elsewhere");
    // Both the folder and the package's own name change, so neither may enter the fingerprint.
    fs::rename(package, work / "elsewhere" / "renamed.mlpackage");
    EXPECT_EQ(LSEENDInferenceHelper::modelFingerprint(work / "elsewhere" / "renamed.mlpackage"), before);
    EXPECT_THROW(LSEENDInferenceHelper::modelFingerprint(work / "absent.mlpackage"), fs::filesystem_error);

    // The engine loads from the package through the cache.
    const auto engine = std::make_shared<LSEENDInferenceHelper>(
        LSEENDModelDescriptor{ModelNames::LSEEND::Variant::ami, work / "elsewhere" / "renamed.mlpackage",
                              kModels / "AMI" / "ls_eend_ami_step.json"},
        platform::MLComputeUnits::all);
    EXPECT_EQ(engine->model()->modelURL().parent_path(), cache);
}

TEST(LSEENDInferenceHelperTest, BrokenModelsAndMetadata) {
    const auto lacking = lseendtest::engine(kModels / "no-top-buffer");
    try {
        // The model loads without this output; the error comes once a step is run.
        lacking->step(std::vector<float>(345, 0.0f), lacking->makeInitialState(), 1, 1);
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::missingFeature);
        EXPECT_STREQ(error.what(), "Missing CoreML feature: top_buffer_out");
    }

    testsupport::TempDir dir;
    // Each call starts again from the fixture's JSON, so changes do not add up from case to case.
    auto writeMetadata = [&](const std::string& from, const std::string& to) {
        std::ifstream in(kModels / "AMI" / "ls_eend_ami_step.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // If the text is not found, find gives npos and replace throws std::out_of_range, so a
        // changed fixture cannot leave a case silently untested.
        text.replace(text.find(from), from.size(), to);
        fs::create_directories(dir / "AMI");
        std::ofstream(dir / "AMI" / "ls_eend_ami_step.json") << text;
        // The old copy has to go first: fs::copy without an overwrite option fails on files that
        // exist.
        fs::remove_all(dir / "AMI" / "ls_eend_ami_step.mlmodelc");
        fs::copy(kModels / "AMI" / "ls_eend_ami_step.mlmodelc", dir / "AMI" / "ls_eend_ami_step.mlmodelc",
                 fs::copy_options::recursive);
    };
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\"input_dim\": 345", "\"input_dim\": 345, \"context_recp\": 8, \"n_mels\": 23"},
             {"\"full_output_dim\": 4", "\"full_output_dim\": 6"},
             {"\"real_output_dim\": 2", "\"real_output_dim\": 3"}}) {
        // A context of 8 with 23 mels needs 23 x 17 = 391 inputs, not 345. The other two cases
        // change one output size alone, where 4 full and 2 real outputs are accepted.
        writeMetadata(from, to);
        try {
            lseendtest::engine(dir.path());
            ADD_FAILURE() << to;
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidMetadata) << to;
        }
    }
    // Without "sample_rate" the target rate is "target_sample_rate"; a broken file is JSON's error.
    writeMetadata("\"target_sample_rate\": 8000", "\"target_sample_rate\": 8000, \"sample_rate\": null");
    EXPECT_EQ(lseendtest::engine(dir.path())->targetSampleRate(), 8000);
    writeMetadata("\"conv_delay\": 4", "\"conv_delay\": \"4\"");
    // A quoted number is not converted, and the JSON exception is not turned into an LSEENDError.
    EXPECT_THROW(lseendtest::engine(dir.path()), nlohmann::json::exception);
    fs::remove(dir / "AMI" / "ls_eend_ami_step.json");
    EXPECT_THROW(lseendtest::engine(dir.path()), fs::filesystem_error);
}
