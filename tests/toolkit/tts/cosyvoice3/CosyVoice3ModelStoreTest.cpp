/*
 * Checks how the model store finds its files in a folder, loads them and compiles packages. Each
 * test builds a temporary folder, points a store at it and looks at the resolved paths, the error
 * text or the loaded models. Models and the embeddings path are available only after loadIfNeeded
 * has succeeded.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ModelStore.h"

#include "CosyVoice3TestModels.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "CosyVoice3Failure.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

namespace fs = std::filesystem;

using sonexa::testing::failure;

TEST(CosyVoice3ModelStoreTest, CandidateOrder) {
    testsupport::TempDir dir;
    // The compiled model lies in the subfolder and only a package at the top, so the first
    // expectation shows that location outranks format. Adding a compiled model at the top then
    // shows that it outranks the package beside it.
    fs::create_directories(dir / "llm-fp16" / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    fs::create_directories(dir / "LLM-Prefill-T256-M768-fp16.mlpackage");
    CosyVoice3ModelStore store(dir.path(), platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.resolveModelURL("llm-fp16", "LLM-Prefill-T256-M768-fp16"), dir / "LLM-Prefill-T256-M768-fp16.mlpackage");
    fs::create_directories(dir / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    EXPECT_EQ(store.resolveModelURL("llm-fp16", "LLM-Prefill-T256-M768-fp16"), dir / "LLM-Prefill-T256-M768-fp16.mlmodelc");

    fs::create_directories(dir / "embeddings");
    testsupport::writeFile(dir / "speech_embedding-fp16.safetensors", "top");
    // Plain files are searched in the opposite order: the subfolder comes first, and the top-level
    // copy serves only while the subfolder has none.
    EXPECT_EQ(store.resolveFileURL("embeddings", "speech_embedding-fp16.safetensors"), dir / "speech_embedding-fp16.safetensors");
    testsupport::writeFile(dir / "embeddings" / "speech_embedding-fp16.safetensors", "sub");
    EXPECT_EQ(store.resolveFileURL("embeddings", "speech_embedding-fp16.safetensors"),
              dir / "embeddings" / "speech_embedding-fp16.safetensors");
}

TEST(CosyVoice3ModelStoreTest, MissingModelFailsBeforeAnyLoad) {
    testsupport::TempDir dir;
    testing::fillModelFolder(dir.path());
    fs::remove_all(dir / "HiFT-T500-fp16.mlmodelc");
    CosyVoice3ModelStore store(dir.path(), platform::MLComputeUnits::cpuOnly);
    // The message lists every candidate in the order it is tried: both formats at the top level,
    // then both in the subfolder.
    const std::string expected = "CosyVoice3 model file not found at: " + (dir / "HiFT-T500-fp16.mlmodelc").string() + ", " +
                                 (dir / "HiFT-T500-fp16.mlpackage").string() + ", " +
                                 (dir / "hift-fp16-t500" / "HiFT-T500-fp16.mlmodelc").string() + ", " +
                                 (dir / "hift-fp16-t500" / "HiFT-T500-fp16.mlpackage").string();
    EXPECT_EQ(failure([&] { store.loadIfNeeded(); }), expected);
    // The failed load must not leave a half-filled store behind, so both accessors still report
    // that nothing was initialised.
    EXPECT_EQ(failure([&] { store.models(); }), CosyVoice3Error::notInitialized().what());
    EXPECT_EQ(failure([&] { store.speechEmbeddingsFile(); }), CosyVoice3Error::notInitialized().what());
}

TEST(CosyVoice3ModelStoreTest, PackagesCompileOnceIntoTheirTwins) {
    testsupport::TempDir dir;
    testing::fillModelFolder(dir.path(), ".mlpackage");
    {
        // The inner scope destroys this store before the folder is changed, so the later one has
        // to start from what is on disk.
        CosyVoice3ModelStore store(dir.path(), platform::MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        const auto first = store.models();
        store.loadIfNeeded();
        // A repeated load keeps the prefill model that is already there instead of replacing it.
        EXPECT_EQ(store.models().prefill, first.prefill);
        // The folder was filled with packages, yet the loaded model points to the compiled twin
        // written next to its package.
        EXPECT_EQ(first.decode->modelURL(), dir / "LLM-Decode-M768-fp16-stateful.mlmodelc");
        EXPECT_EQ(store.speechEmbeddingsFile(), dir / "embeddings" / "speech_embedding-fp16.safetensors");
    }
    // The twin is used from now on: a package that no longer compiles does not matter.
    const auto twin = dir / "Flow-N250-fp16.mlmodelc";
    ASSERT_TRUE(fs::exists(twin));
    const auto stamp = fs::last_write_time(twin);
    // An empty directory takes the package's place. Any attempt to compile it would fail, so a
    // successful load proves that the twin was used.
    fs::remove_all(dir / "Flow-N250-fp16.mlpackage");
    fs::create_directories(dir / "Flow-N250-fp16.mlpackage");
    CosyVoice3ModelStore again(dir.path(), platform::MLComputeUnits::cpuOnly);
    again.loadIfNeeded();
    EXPECT_EQ(again.models().flow->modelURL(), twin);
    // An unchanged write time shows that the twin was not written again.
    EXPECT_EQ(fs::last_write_time(twin), stamp);
}

} // namespace
} // namespace sonexa
