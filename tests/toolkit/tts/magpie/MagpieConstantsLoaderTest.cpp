/*
 * Checks the loaders that read the model's settings, embedding tables and local transformer
 * weights from a folder. The helpers write a complete miniature folder, and each test then leaves
 * it intact or damages one part of it. The settings come first, since the shape expected of each
 * .npy file depends on them. Optional values fall back to defaults, while missing files, wrong
 * shapes and ids outside the tables are reported with a message that names the culprit.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieConstantsBundle.h"

using namespace sonexa;

namespace {

// A little-endian float32 .npy file of the given shape holding 0, 1, 2, ...
void writeNpy(const std::filesystem::path& path, const std::vector<std::int64_t>& shape) {
    std::string dims;
    std::size_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The shape is written as a Python tuple, and one with a single element needs a trailing
        // comma: {256} becomes (256,), while {2, 4} becomes (2,4).
        dims += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
        count *= std::size_t(shape[i]);
    }
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    // Ten bytes of magic, version and length come before the header, and its newline counts too;
    // together they must be a multiple of 64. For shape {2, 4} the text has 58 characters, so 59
    // spaces bring 69 up to 128.
    header += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += char(1);
    // The zero byte is appended as a character, since inside a string literal it would end the
    // text.
    bytes += char(0);
    // The header length is stored with its low byte first: 118 is written as 118, 0.
    bytes += char(header.size() & 0xff);
    bytes += char(header.size() >> 8);
    bytes += header;
    for (std::size_t i = 0; i < count; ++i) {
        // Each element holds its own index, so a test can tell from a value which position was
        // read.
        float value = float(i);
        char raw[4];
        std::memcpy(raw, &value, 4);
        bytes.append(raw, 4);
    }
    std::filesystem::create_directories(path.parent_path());
    testsupport::writeFile(path, bytes);
}

// A complete tiny constants folder: d_model 4, 2 codebooks of 3 codes, speaker context 2.
void writeConstants(const std::filesystem::path& dir) {
    // The two audio ids have to be below the 3 codes per codebook, or the settings would be
    // refused before any table is read.
    testsupport::writeFile(dir / "constants.json",
                           R"({"d_model": 4, "num_codebooks": 2, "num_codes_per_codebook": 3, "speaker_context_length": 2,
                               "audio_bos_id": 1, "audio_eos_id": 2})");
    // A speaker table has one row per context step and an audio table one per code, both with
    // d_model columns.
    for (int s = 0; s < 5; ++s) writeNpy(dir / ("speaker_" + std::to_string(s) + ".npy"), {2, 4});
    for (int c = 0; c < 2; ++c) writeNpy(dir / ("audio_embedding_" + std::to_string(c) + ".npy"), {3, 4});
    const auto lt = dir / "local_transformer";
    writeNpy(lt / "in_proj_weight.npy", {256, 4});
    writeNpy(lt / "in_proj_bias.npy", {256});
    writeNpy(lt / "pos_emb.npy", {10, 256});
    writeNpy(lt / "norm1_weight.npy", {256});
    writeNpy(lt / "norm2_weight.npy", {256});
    // 768 is 3 x 256: queries, keys and values for a width of 256 share one matrix.
    writeNpy(lt / "sa_qkv_weight.npy", {768, 256});
    writeNpy(lt / "sa_o_weight.npy", {256, 256});
    // This file has a trailing axis of 1 and the next one has not, so a normal load covers both
    // accepted forms.
    writeNpy(lt / "ffn_conv1_weight.npy", {1024, 256, 1});
    writeNpy(lt / "ffn_conv2_weight.npy", {256, 1024});
    for (int c = 0; c < 2; ++c) {
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_weight.npy"), {3, 256});
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_bias.npy"), {3});
    }
}

// A call that succeeds returns "no error", so a missing failure appears as a readable difference
// in the comparison.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const MagpieError& error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST(MagpieConstantsLoaderTest, ConfigKeysFallBackOneByOne) {
    testsupport::TempDir dir;
    EXPECT_EQ(MagpieConstantsLoader::loadModelConfig(dir.path()), MagpieModelConfig{});
    testsupport::writeFile(dir / "constants.json", "{}");
    EXPECT_EQ(MagpieConstantsLoader::loadModelConfig(dir.path()), MagpieModelConfig{});
    // Each key is judged alone. Text for a number and a value too large for 32 bits fall back to
    // 768 and 2017, while the valid 16 beside them is kept.
    testsupport::writeFile(dir / "constants.json", R"({"d_model": "wide", "num_heads": 16, "audio_eos_id": 9999999999})");
    const auto config = MagpieConstantsLoader::loadModelConfig(dir.path());
    EXPECT_EQ(config.dModel, 768);
    EXPECT_EQ(config.numHeads, 16);
    EXPECT_EQ(config.audioEosId, 2017);
}

TEST(MagpieConstantsLoaderTest, RefusesConfigsThatWouldReadOutsideTheTables) {
    testsupport::TempDir dir;
    // Keys not given keep their defaults, so a single value can contradict the others. With 2024
    // codes the highest valid id is 2023, which makes 2024 itself one too many. With 100 codes
    // both default audio ids are too large, and the begin id is reported first.
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2]", "Magpie constants invalid: constants.json: "},
        {R"({"num_codebooks": -1})", "Magpie constants invalid: constants.json: num_codebooks is negative (-1)"},
        {R"({"audio_eos_id": 2024})",
         "Magpie constants invalid: constants.json: audio_eos_id 2024 is not a code below num_codes_per_codebook 2024"},
        {R"({"num_codes_per_codebook": 100})",
         "Magpie constants invalid: constants.json: audio_bos_id 2016 is not a code below num_codes_per_codebook 100"},
    };
    for (const auto& [contents, prefix] : cases) {
        testsupport::writeFile(dir / "constants.json", contents);
        const std::string message = messageOf([&] { (void)MagpieConstantsLoader::loadModelConfig(dir.path()); });
        // Only the beginning is compared, because for the array the parser's own explanation
        // follows.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    }
}

TEST(MagpieConstantsLoaderTest, TokenizerMetadataPrefersEosTokenId) {
    testsupport::TempDir dir;
    // A value of the wrong type counts as absent, so the second key takes over. Unlike the
    // settings file, broken metadata is no error and gives 0.
    const std::pair<std::string, std::int32_t> cases[] = {
        {R"({"eos_token_id": 3, "text_eos_id": 4})", 3},
        {R"({"eos_token_id": "x", "text_eos_id": 4})", 4},
        {R"({"other": 1})", 0},
        {"not json", 0},
        {"[3]", 0},
    };
    EXPECT_EQ(MagpieConstantsLoader::loadTokenizerMetadata(dir.path()), 0);
    for (const auto& [contents, expected] : cases) {
        testsupport::writeFile(dir / "tokenizer_metadata.json", contents);
        EXPECT_EQ(MagpieConstantsLoader::loadTokenizerMetadata(dir.path()), expected) << contents;
    }
}

TEST(MagpieConstantsLoaderTest, LoadsBundleAndWeights) {
    testsupport::TempDir dir;
    writeConstants(dir.path());
    testsupport::writeFile(dir / "tokenizer_metadata.json", R"({"eos_token_id": 3})");
    const auto bundle = MagpieConstantsLoader::load(dir.path());
    EXPECT_EQ(bundle.speakerEmbeddings.size(), 5u);
    EXPECT_EQ(bundle.audioEmbeddings.size(), 2u);
    // With 4 columns per row, index 5 is row 1, column 1, and the counting file holds 5 there.
    EXPECT_EQ(bundle.audioEmbeddings[1][5], 5.0f);
    EXPECT_EQ(bundle.textEosId, 3);
    const auto weights = MagpieLocalTransformerLoader::load(dir.path(), bundle.config);
    EXPECT_EQ(weights.ffnConv1Weight.size(), 1024u * 256u) << "a trailing axis of 1 is accepted";
    EXPECT_EQ(weights.outProjBiases.size(), 2u);
    EXPECT_EQ(weights.dModel, 4);
}

TEST(MagpieConstantsLoaderTest, NamesTheFileThatIsMissingOrMisshapen) {
    testsupport::TempDir dir;
    writeConstants(dir.path());
    // The file has the right 8 values but one axis too many. The tolerance for a trailing 1
    // applies to convolution weights, not to speaker tables.
    writeNpy(dir / "speaker_2.npy", {2, 4, 1});
    EXPECT_EQ(messageOf([&] { (void)MagpieConstantsLoader::load(dir.path()); }),
              "Invalid .npy file at speaker_2.npy: expected shape [2, 4], got [2, 4, 1]");
    // The first damage is repaired before the next is made; otherwise loading would stop at
    // speaker_2 and not get to the missing speaker_3.
    writeNpy(dir / "speaker_2.npy", {2, 4});
    std::filesystem::remove(dir / "speaker_3.npy");
    EXPECT_EQ(messageOf([&] { (void)MagpieConstantsLoader::load(dir.path()); }),
              "Magpie model file not found: speaker_3.npy");

    // The settings can still be read although a speaker file is missing, since this call does not
    // open the tables.
    const auto config = MagpieConstantsLoader::loadModelConfig(dir.path());
    std::filesystem::remove(dir / "local_transformer" / "out_proj_1_bias.npy");
    EXPECT_EQ(messageOf([&] { (void)MagpieLocalTransformerLoader::load(dir.path(), config); }),
              "Magpie model file not found: local_transformer/out_proj_1_bias.npy");
    // The bias file removed above is still missing, yet the wrong shape is reported, so this
    // weight is read before the output projections.
    writeNpy(dir / "local_transformer" / "ffn_conv2_weight.npy", {256, 1000});
    EXPECT_EQ(messageOf([&] { (void)MagpieLocalTransformerLoader::load(dir.path(), config); }),
              "Invalid .npy file at ffn_conv2_weight.npy: expected shape [256, 1024] or [256, 1024, 1], got [256, 1000]");
    // When the whole folder is gone, the message names the folder and not the first file expected
    // in it.
    std::filesystem::remove_all(dir / "local_transformer");
    EXPECT_EQ(messageOf([&] { (void)MagpieLocalTransformerLoader::load(dir.path(), config); }),
              "Magpie model file not found: local_transformer");
}
