/*
 * Exercises the loaders for the Pocket TTS constants pack, for voice snapshots in safetensors form
 * and for cloned voices stored as raw floats. The fixture builds a language directory with a
 * constants folder, and tests write good or damaged files into it before calling a loader. Two
 * helpers turn an expected failure into a returned error, so that its kind, text and sizes can be
 * compared. Because the loaders check in a fixed order, the order in which files are damaged is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"
#include "toolkit/tts/pocket/PocketTtsVoiceCloner.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "PocketTtsFixtures.h"
#include "SentencePieceModelBytes.h"

namespace sonexa {
namespace {

namespace fs = std::filesystem;
using namespace PocketTtsConstantsLoader;
using LoadKind = LoadError::Kind;

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel out of each other's directory.
        language = fs::temp_directory_path() / ("pocket-constants-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a crashed run with the same process id may have left behind.
        fs::remove_all(language);
        constants = language / "constants_bin";
        fs::create_directories(constants);
    }
    void TearDown() override { fs::remove_all(language); }

    // A small valid pack: 32 floats for the first embedding, five rows of 1024 for the text table
    // and a vocabulary of two pieces.
    void writeValidPack() {
        test::writeBytes(constants / "bos_emb.bin", test::floatBytes(std::vector<float>(32, 0.5f)));
        test::writeBytes(constants / "text_embed_table.bin", test::floatBytes(std::vector<float>(1024 * 5, 1.0f)));
        // The three bytes are U+2581, which SentencePiece puts where a space or the start of the
        // text would be. "a" is therefore encoded as that mark and then the letter, giving ids 0
        // and 1.
        test::writeBytes(constants / "tokenizer.model", test::sentencePieceModel({{"\xE2\x96\x81", -1}, {"a", -1}}));
    }

    // Returns the error that load throws. ADD_FAILURE is used because FAIL returns without a value
    // and cannot stand in a function with a result; the error at the end merely lets the caller
    // continue.
    LoadError loadFails() {
        try {
            load(language);
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "load succeeded";
        return LoadError::malformed("");
    }

    // The bytes are stored under the name v each time, which is why the expected texts begin with
    // "v.safetensors".
    LoadError voiceFails(const std::vector<std::uint8_t>& bytes) {
        test::writeBytes(constants / "v.safetensors", bytes);
        try {
            loadVoice("v", language);
        } catch (const LoadError& error) {
            return error;
        }
        ADD_FAILURE() << "voice loaded";
        return LoadError::malformed("");
    }

    fs::path language;
    fs::path constants;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPackAndChecksEachFileInOrder) {
    writeValidPack();
    const auto bundle = load(language);
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.textEmbedTable.size(), 5u * 1024);
    EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<std::int32_t>{0, 1}));

    auto bos = test::floatBytes(std::vector<float>(32, 0.5f));
    // 32 floats take 128 bytes, and the size check counts whole floats.
    bos.push_back(7); // 129 bytes: the stray byte is ignored
    test::writeBytes(constants / "bos_emb.bin", bos);
    EXPECT_NO_THROW(load(language));

    // From here files are damaged from the last one checked to the first, and earlier damage stays
    // in place. Each new error therefore shows that its file is checked before those already
    // broken.
    fs::remove(constants / "tokenizer.model");
    auto error = loadFails();
    EXPECT_EQ(error.kind(), LoadKind::fileNotFound);
    EXPECT_EQ(error.text(), "tokenizer.model");

    test::writeBytes(constants / "tokenizer.model", {0x0B});
    EXPECT_EQ(loadFails().kind(), LoadKind::tokenizerLoadFailed);

    // Three bytes hold no whole float, so the actual size is 0. The expected size is one row of
    // 1024, as the table may have any number of rows.
    test::writeBytes(constants / "text_embed_table.bin", {1, 2, 3});
    error = loadFails();
    EXPECT_EQ(error.kind(), LoadKind::invalidSize);
    EXPECT_EQ(error.text(), "text_embed_table");
    EXPECT_EQ(error.expected(), 1024);
    EXPECT_EQ(error.actual(), 0);

    test::writeBytes(constants / "bos_emb.bin", test::floatBytes(std::vector<float>(31, 0.5f)));
    error = loadFails();
    EXPECT_EQ(error.kind(), LoadKind::invalidSize);
    EXPECT_EQ(error.text(), "bos_emb");
    EXPECT_EQ(error.expected(), 32);
    EXPECT_EQ(error.actual(), 31);

    fs::remove(constants / "bos_emb.bin");
    EXPECT_EQ(loadFails().text(), "bos_emb");
}

TEST_F(PocketTtsConstantsLoaderTest, ReadsVoiceSnapshotsBySanitisedName) {
    test::writeBytes(constants / "alba.safetensors", test::voiceSnapshot(2, 3));
    // The dots and the slash are removed from the name, so this opens alba inside the constants
    // folder and cannot climb out of it.
    const auto voice = loadVoice("../alba", language);
    // Has to be fatal, because the lines below dereference the snapshot.
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.promptLength, 0);
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
    // One position takes 2 x 16 x 64 = 2048 floats, and there are three positions.
    EXPECT_EQ(voice.cacheSnapshot->layers[1].cache.size(), 3u * 2048);
    EXPECT_EQ(voice.cacheSnapshot->layers[1].cache[5], 1005.0f);
    EXPECT_EQ(voice.cacheSnapshot->layers[1].offset, 3);

    try {
        // Nothing is left of this name after filtering, so the error quotes the name as given;
        // there is no file name to report.
        loadVoice("---", language);
        FAIL();
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), LoadKind::fileNotFound);
        EXPECT_EQ(error.text(), "invalid voice name: ---");
    }
    try {
        loadVoice("fr-voice.v2", language);
        FAIL();
    } catch (const LoadError& error) {
        // Hyphen and dot are dropped while the digit stays, and the message shows the filtered
        // name that was looked for.
        EXPECT_EQ(error.text(), "frvoicev2.safetensors");
    }
}

TEST_F(PocketTtsConstantsLoaderTest, RefusesMalformedSnapshots) {
    // The shape holds 2 x 16 x 64 = 2048 floats, or 8192 bytes. The 64-bit offset takes the next
    // 8, which makes the payload 8200 bytes.
    const std::string cacheEntry = R"("dtype":"F32","shape":[2,1,1,16,64],"data_offsets":[0,8192])";
    const std::string offsetEntry = R"("dtype":"I64","shape":[1],"data_offsets":[8192,8200])";
    const std::vector<std::uint8_t> payload(8200, 0);
    // Builds the header entries for one layer; an empty offset text leaves the offset entry out.
    // Layers may share the same byte range here, since the cases with several layers are refused
    // for their indices.
    auto layer = [&](int i, const std::string& cache, const std::string& offset) {
        const auto prefix = "\"transformer.layers." + std::to_string(i) + ".self_attn/";
        std::string text = prefix + "cache\":{" + cache + "}";
        if (!offset.empty()) text += "," + prefix + "offset\":{" + offset + "}";
        return text;
    };
    // A file must hold at least the 8-byte header length, hence 8 against 3 in the first case. The
    // huge end offset is the largest signed 64-bit value, so adding the data start to it would
    // overflow; it must be reported as lying past the file. For layers 0, 1 and 3 the gap error
    // expects 2 and finds 3.
    struct Case {
        std::vector<std::uint8_t> bytes;
        LoadKind kind;
        std::string text;
        std::int64_t expected = 0, actual = 0;
    } cases[] = {
        {{1, 2, 3}, LoadKind::invalidSize, "v.safetensors: too small", 8, 3},
        {test::safetensors("[]", {}), LoadKind::malformed, "v.safetensors: header is not a JSON object"},
        {test::safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", payload), LoadKind::malformed,
         "v.safetensors: malformed entry 'a'"},
        {test::safetensors(R"({"a":{"dtype":"F32","shape":["x"],"data_offsets":[0,4]}})", payload), LoadKind::malformed,
         "v.safetensors: bad shape for 'a'"},
        {test::safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", payload), LoadKind::invalidSize,
         "v.safetensors: negative span for 'a'", 8, 4},
        {test::safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,4]}})", payload), LoadKind::malformed,
         "v.safetensors: bad offsets for 'a'"},
        {test::safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]}})", payload),
         LoadKind::invalidSize, "v.safetensors: tensor 'a' overflows file"},
        {test::safetensors(R"({"x":"ignored"})", payload), LoadKind::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
        {test::safetensors("{" + layer(0, cacheEntry, offsetEntry) + "," + layer(1, cacheEntry, "") + "}", payload),
         LoadKind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
        {test::safetensors("{" + layer(0, cacheEntry, offsetEntry) + "," + layer(1, cacheEntry, offsetEntry) + "," +
                               layer(3, cacheEntry, offsetEntry) + "}", payload),
         LoadKind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3},
        {test::safetensors("{" + layer(1, cacheEntry, offsetEntry) + "}", payload), LoadKind::invalidSize,
         "v.safetensors: layer indices not contiguous (gap at 0)", 0, 1},
        {test::safetensors("{" + layer(0, R"("dtype":"F32","shape":[2,1,1,16],"data_offsets":[0,8192])", offsetEntry) + "}", payload),
         LoadKind::malformed, "v.safetensors: unexpected cache shape [2, 1, 1, 16]"},
        {test::safetensors("{" + layer(0, cacheEntry, R"("dtype":"I32","shape":[1],"data_offsets":[8192,8196])") + "}", payload),
         LoadKind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
        {test::safetensors("{" + layer(0, cacheEntry, R"("dtype":"I64","shape":[1],"data_offsets":[8192,8196])") + "}", payload),
         LoadKind::invalidSize, "v.safetensors: layer 0 offset holds 4 bytes", 8, 4},
        {test::safetensors("{" + layer(0, R"("dtype":"F16","shape":[2,1,1,16,64],"data_offsets":[0,8192])", offsetEntry) + "}", payload),
         LoadKind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"},
    };
    for (const auto& c : cases) {
        const auto error = voiceFails(c.bytes);
        EXPECT_EQ(error.kind(), c.kind) << c.text;
        EXPECT_EQ(error.text(), c.text);
        // Sizes are compared only where a case gives a nonzero expected value; otherwise kind and
        // text decide.
        if (c.kind == LoadKind::invalidSize && c.expected) {
            EXPECT_EQ(error.expected(), c.expected) << c.text;
            EXPECT_EQ(error.actual(), c.actual) << c.text;
        }
    }
    const auto empty = voiceFails(test::safetensors("", payload));
    // Only the start is compared, as the reason after the colon is not fixed here.
    EXPECT_TRUE(empty.text().starts_with("v.safetensors: header JSON parse failed: ")) << empty.text();

    // Layers of other shapes and stray tensors.
    auto mixed = test::voiceSnapshot(2, 125);
    test::writeBytes(constants / "ok.safetensors", mixed);
    // The length comes from the tensor's shape, so a longer snapshot needs no other setting.
    EXPECT_EQ(loadVoice("ok", language).cacheSnapshot->cacheSeqLen, 125);
}

TEST_F(PocketTtsConstantsLoaderTest, ClonedVoiceFilesRoundTripAndAreBounded) {
    PocketTtsVoiceData voice;
    voice.promptLength = 3;
    // Multiples of 0.25 in this range are exact in a float, so the round trip can be compared for
    // equality without a tolerance.
    for (int i = 0; i < 3 * 1024; ++i) voice.audioPrompt.push_back(static_cast<float>(i) * 0.25f);
    const auto file = language / "voice.bin";
    PocketTtsVoiceCloner::saveVoice(voice, file);
    // Three frames of 1024 four-byte floats and nothing else: the file has no header, so the frame
    // count has to be derived from its size.
    EXPECT_EQ(fs::file_size(file), 3u * 4096);
    EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file), voice);

    auto sized = [&](std::size_t bytes) {
        test::writeBytes(file, std::vector<std::uint8_t>(bytes, 0));
        return PocketTtsVoiceCloner::loadVoice(file);
    };
    // 4097 bytes hold 1024 whole floats, one frame, and the stray byte is ignored. 4100 bytes
    // below hold 1025 floats, which is no whole number of frames.
    EXPECT_EQ(sized(4097).promptLength, 1);
    auto message = [&](std::size_t bytes) -> std::string {
        try {
            sized(bytes);
        } catch (const PocketTTSError& error) {
            return error.message();
        }
        // Returned when nothing was thrown, so an unexpected success shows up as a readable
        // mismatch.
        return "loaded";
    };
    EXPECT_EQ(message(4100), "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)");
    // Zero is divisible by 1024, so an empty file needs its own check; it shares the message.
    EXPECT_EQ(message(0), "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)");
    EXPECT_EQ(message(251 * 4096), "Voice file too large: 251 frames (max 250)");
    // 250 frames is the largest size accepted; the line above is one frame over.
    EXPECT_EQ(sized(250 * 4096).promptLength, 250);
}

} // namespace
} // namespace sonexa
