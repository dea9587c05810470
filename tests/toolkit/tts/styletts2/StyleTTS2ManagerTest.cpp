/*
 * Runs the StyleTTS2 manager end to end against a local server that stands in for the model hub.
 * Initialization fetches the bundle, validates its configuration and then obtains the shared G2P
 * files; only after that can text be tokenized and synthesized. The generated model's audio
 * encodes the token ids it was given, so the test can read them back from the WAV and compare them
 * with what tokenize reported.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "tests/toolkit/tts/kokoro-ane/KokoroAneFixtures.h"
#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/MultilingualG2PModel.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2Manager.h"

using namespace sonexa;
namespace fs = std::filesystem;

namespace {

const fs::path generated = testsupport::testModelsDir() / "styletts2";

using kokoroane::spellingVocabulary;

// The hub holds the Kokoro repository (for the shared G2P files) and the StyleTTS2 bundle.
class StyleTTS2ManagerTest : public kokoroane::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before its paths are used.
        if (HasFatalFailure()) return;
        testsupport::writeFile(repository() / "g2p_vocab.json", spellingVocabulary());
        // The bundle is copied so that a test can edit the served files without changing the
        // generated originals.
        fs::copy(generated / "bundle", styleRepository(), fs::copy_options::recursive);
    }
    fs::path styleRepository() const { return hub_.path() / "Tidewell" / "StyleTTS-2-coreml"; }
    int totalRequests() const { return server_->stats()["total"].get<int>(); }

    testsupport::TempDir base_;
    // The managers receive pointers to these two models. As fixture members they outlive the
    // manager that each test creates on its stack.
    G2PModel english_;
    MultilingualG2PModel multilingual_;
};

// Skips a 44-byte header and reads 16-bit samples, scaling 32767 to 1.0. The input must hold at
// least 44 bytes, since the unsigned subtraction would otherwise wrap to a huge size.
std::vector<float> wavSamples(const std::string& wav) {
    std::vector<float> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, wav.data() + 44 + 2 * i, 2);
        samples[i] = static_cast<float>(value) / 32767.0f;
    }
    return samples;
}

} // namespace

// Covers the whole life cycle in order: use before initialization fails, then come download,
// synthesis, cleanup and a second initialization from disk.
TEST_F(StyleTTS2ManagerTest, InitializesTokenizesAndSynthesizesTheTokensItReports) {
    StyleTTS2Manager manager(base_.path(), &english_, &multilingual_);
    EXPECT_FALSE(manager.isAvailable());
    try {
        manager.synthesize("hi", base_.path() / "missing.bin", MultilingualG2PLanguage::americanEnglish, {});
        FAIL() << "synthesized before initialize";
    } catch (const StyleTTS2Error& e) {
        EXPECT_STREQ(e.what(), "StyleTTS2 model StyleTTS2 model not initialized not found");
    }

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(base_.path() / "Models" / "styletts2" / "config.json"));
    // The G2P files go to the shared root, not under the manager's own base directory.
    EXPECT_TRUE(fs::exists(root() / "kokoro" / "g2p_vocab.json"));
    EXPECT_FALSE(fs::exists(base_.path() / "Models" / "kokoro"));

    const auto [phonemes, ids] = manager.tokenize("Hi, bed.", MultilingualG2PLanguage::americanEnglish);
    EXPECT_EQ(phonemes, "hi, bed.");
    EXPECT_EQ(ids, manager.getModelStore()->vocab().encode(phonemes));
    ASSERT_EQ(ids.size(), 8u);

    const auto wav = manager.synthesize("Hi, bed.", generated / "voices" / "plain.bin",
                                        MultilingualG2PLanguage::americanEnglish, {5, 0.0f, 0.0f, 1});
    // Each 600-sample block speaks the token of the frame before it (the pad id 0 leads).
    std::vector<std::pair<int, int>> held{{0, 1}};
    for (const auto id : ids) held.emplace_back(id, 1 + id % 8);
    auto frames = kokoroane::held(held);
    frames.insert(frames.begin(), frames.front());
    frames.resize(frames.size() - 2); // the shifted-out last frame and the cut final block
    EXPECT_EQ(kokoroane::spokenIds(wavSamples(wav), 177), frames);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.tokenize("hi", MultilingualG2PLanguage::americanEnglish), StyleTTS2Error);
    // Counted after cleanup, so the comparison below covers only the second initialization. It
    // must find everything on disk, making no request and reporting no progress.
    const int before = totalRequests();
    int progressCalls = 0;
    manager.initialize([&](const DownloadUtils::DownloadProgress&) { ++progressCalls; });
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(totalRequests(), before);
    EXPECT_EQ(progressCalls, 0);
}

// The served configuration is changed before the manager downloads it. The missing kokoro
// directory at the end shows that validation stopped initialization before any G2P file was
// stored.
TEST_F(StyleTTS2ManagerTest, WrongSampleRateFailsBeforeTheG2PDownload) {
    std::ifstream in(styleRepository() / "config.json");
    auto config = nlohmann::json::parse(in);
    config["audio"]["sample_rate"] = 22050;
    testsupport::writeFile(styleRepository() / "config.json", config.dump());
    StyleTTS2Manager manager(base_.path(), &english_, &multilingual_);
    try {
        manager.initialize();
        FAIL() << "initialized with a 22050 Hz bundle";
    } catch (const StyleTTS2Error& e) {
        EXPECT_STREQ(e.what(), "StyleTTS2 invalid configuration: audio.sample_rate=22050, expected 24000");
    }
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(fs::exists(root() / "kokoro"));
}
