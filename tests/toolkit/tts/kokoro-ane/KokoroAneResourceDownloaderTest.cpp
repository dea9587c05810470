/*
 * Checks how the downloader fills local folders from the fixture's hub with the main models, the
 * G2P assets and single voice packs. Each kind of download looks at the disk first and sends no
 * request when its files are there, so the tests call it twice and compare request counts. Voice
 * names pass through a filter whose result names both the remote and the local file.
 */
#include <gtest/gtest.h>

#include "KokoroAneFixtures.h"
#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneResourceDownloader.h"

using namespace sonexa;
namespace fs = std::filesystem;
namespace Downloader = KokoroAneResourceDownloader;

namespace {

class KokoroAneResourceDownloaderTest : public kokoroane::HubTest {};

} // namespace

// Letters beyond ASCII count as letters, so the accented word survives, while dots, slashes,
// spaces and punctuation are dropped. Nothing takes their place: a/b\c closes up to abc, and a
// name made only of dropped characters becomes empty.
TEST(KokoroAneVoiceNameTest, KeepsLettersNumbersAndUnderscores) {
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {{"af_heart", "af_heart"}, {"af heart!", "afheart"}, {"../", ""},
                 {"v2_\u00e9t\u00e9", "v2_\u00e9t\u00e9"}, {"a/b\\c", "abc"}};
    for (const auto& c : cases) EXPECT_EQ(Downloader::filteredVoiceName(c.given), c.kept) << c.given;
}

TEST_F(KokoroAneResourceDownloaderTest, ModelsComeFromTheAneFolderOnce) {
    EXPECT_EQ(Downloader::defaultModelsDirectory(), root());
    EXPECT_TRUE(fs::is_directory(root().parent_path()));

    const fs::path folder = Downloader::downloadModels();
    EXPECT_EQ(folder, staged());
    for (const char* stage : kokoroane::kStageFiles) EXPECT_TRUE(fs::exists(folder / stage / "coremldata.bin")) << stage;
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(fs::file_size(folder / "af_heart.bin"), 522240u);
    const auto fetched = requestedFiles().size();
    // Seven stages, the vocabulary and one voice are nine names, but a stage is a folder, so more
    // than nine files are fetched.
    EXPECT_GT(fetched, 9u);

    // Everything present: no request, one line naming the folder.
    testsupport::ScopedLogSink sink;
    const int before = requestCount();
    EXPECT_EQ(Downloader::downloadModels(root()), staged());
    EXPECT_EQ(requestCount(), before);
    EXPECT_TRUE(sink->contains(staged().string()));

    // One required file missing sends the whole folder through the download again, which fetches
    // only what is absent.
    fs::remove(staged() / "af_heart.bin");
    Downloader::downloadModels(root());
    // The total request count only has to grow, while requestedFiles() must grow by exactly the
    // one missing file.
    EXPECT_GT(requestCount(), before);
    EXPECT_EQ(requestedFiles().size(), fetched + 1);
    EXPECT_TRUE(fs::exists(staged() / "af_heart.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, G2PAssetsAreFetchedOnlyWhenMissing) {
    const testsupport::TempDir elsewhere;
    Downloader::downloadG2PAssets(elsewhere.path());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(elsewhere / "kokoro" / name)) << name;
    // The G2P assets have a folder of their own, and fetching them must not create the main model
    // tree.
    EXPECT_FALSE(fs::exists(elsewhere / "kokoro-82m-coreml"));

    testsupport::ScopedLogSink sink;
    const int before = requestCount();
    Downloader::downloadG2PAssets(elsewhere.path());
    EXPECT_EQ(requestCount(), before);
    // Unlike downloadModels(), this call logs nothing when there is nothing to fetch.
    EXPECT_TRUE(sink->messages().empty());
}

TEST_F(KokoroAneResourceDownloaderTest, VoicePacksByFilteredName) {
    // No models are downloaded in this test, so the folder is made by hand and the request list
    // below can be compared whole, with the voice as its single entry.
    fs::create_directories(staged());
    publishVoice("afheart");
    testsupport::ScopedLogSink sink;
    const fs::path file = Downloader::downloadVoicePack("af heart!", staged());
    EXPECT_EQ(file, staged() / "afheart.bin");
    EXPECT_EQ(fs::file_size(file), 522240u);
    EXPECT_EQ(requestedFiles(), std::vector<std::string>{"/Tidewell/kokoro-82m-coreml/resolve/main/ANE/afheart.bin"});
    EXPECT_TRUE(sink->contains("Downloading voice pack 'afheart' from HuggingFace..."));
    // 522240 bytes divided by 1024 is 510 KB.
    EXPECT_TRUE(sink->contains("Downloaded voice pack 'afheart' (510 KB)"));

    // Present: returned without a request.
    const int before = requestCount();
    EXPECT_EQ(Downloader::downloadVoicePack("afheart", staged()), file);
    EXPECT_EQ(requestCount(), before);

    try {
        // The filter leaves an empty name, which is refused. The message quotes the name as given,
        // since the filtered one would show nothing.
        Downloader::downloadVoicePack("../", staged());
        // Reached only when the call returns; without this line a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(), "KokoroAne download failed: Invalid voice name: ../");
    }
    // A voice the repository lacks is the download's own error, and leaves no file.
    EXPECT_THROW(Downloader::downloadVoicePack("zz_nobody", staged()), AssetDownloader::Error);
    EXPECT_FALSE(fs::exists(staged() / "zz_nobody.bin"));
}
