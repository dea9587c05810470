/*
 * Checks how prompt text, spoken text and prompt speech ids become the single embedding sequence
 * given to the prefill model. A toy tokenizer maps letters to small ids, and a sparse table file
 * gives the rows a test reads a value derived from their id, so the first column of the result
 * spells out which row went where. The remaining tests cover the 256-row limit and the refusal of
 * malformed tables.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3TextFrontend.h"

#include "SafetensorsWriter.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TempDir.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "toolkit/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "CosyVoice3Failure.h"

#include <gtest/gtest.h>

#include <functional>

namespace sonexa {
namespace {

using testing::SafetensorsWriter;

constexpr int textVocab = 151647; // up to "<|endofprompt|>"
constexpr int speechVocab = 6761;

// The runtime table written sparse: only the rows a test reads carry values (row k starts with k,
// plus 0.5 for speech rows), the rest of the half gigabyte stays a hole.
std::filesystem::path writeRuntimeTable(const testsupport::TempDir& dir, const std::vector<int>& textRows,
                                        const std::vector<int>& speechRows) {
    const auto path = dir / "embeddings-runtime-fp32.safetensors";
    // write() returns where a tensor's data begins in the file, by name. Row id then starts id *
    // 896 * 4 bytes further on: row 10 is 35840 bytes in.
    const auto starts = SafetensorsWriter()
                            .addSparse("text_embedding", "F32", {textVocab, 896}, 4)
                            .addSparse("speech_embedding", "F32", {speechVocab, 896}, 4)
                            .write(path);
    std::vector<float> row(896);
    for (int id : textRows) {
        // The whole row gets one value, so its first and last columns both identify it. float32
        // holds ids of this size exactly, with or without the added 0.5.
        std::fill(row.begin(), row.end(), static_cast<float>(id));
        SafetensorsWriter::writeAt(path, starts.at("text_embedding") + std::int64_t{id} * 896 * 4, row.data(), 896 * 4);
    }
    for (int id : speechRows) {
        std::fill(row.begin(), row.end(), static_cast<float>(id) + 0.5f);
        SafetensorsWriter::writeAt(path, starts.at("speech_embedding") + std::int64_t{id} * 896 * 4, row.data(), 896 * 4);
    }
    return path;
}

std::shared_ptr<const Qwen2BpeTokenizer> tokenizer() {
    // One id per lower-case letter: "a" is 1 ... "z" is 26.
    std::unordered_map<std::string, std::int32_t> vocab;
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = c - 'a' + 1;
    // Byte-level BPE writes a space as this character.
    vocab["Ġ"] = 27;
    // The merge list is empty, so letters never join and a text yields one id per letter. The
    // end-of-prompt marker is a special token and stays in one piece.
    return std::make_shared<Qwen2BpeTokenizer>(vocab, std::vector<std::pair<std::string, std::string>>{},
                                               std::map<std::string, std::int32_t>{{"<|endofprompt|>", 151646}});
}

using sonexa::testing::failure;

TEST(CosyVoice3TextFrontendTest, LaysOutStartTextTaskAndSpeechRows) {
    testsupport::TempDir dir;
    std::vector<int> letters;
    for (int i = 1; i <= 26; ++i) letters.push_back(i);
    // The marker's row is needed as well, since it is embedded like other text ids.
    letters.push_back(151646);
    const auto embeddings = std::make_shared<const CosyVoice3TextEmbeddings>(
        writeRuntimeTable(dir, letters, {6561, 6563, 10, 20}));
    const CosyVoice3TextFrontend frontend(tokenizer(), embeddings);

    const auto assembled = frontend.assemble("ab<|endofprompt|>", "c", {10, 20});
    EXPECT_EQ(assembled.textTokenIds, (std::vector<std::int32_t>{1, 2, 151646, 3}));
    // One start row, three prompt ids, one text id, one task row and two speech ids make 8.
    ASSERT_EQ(assembled.tPre, 8);
    EXPECT_EQ(assembled.lmInputEmbeds->shape(), (std::vector<std::int64_t>{1, 8, 896}));
    // Values ending in .5 come from the speech table: the start row is its row 6561 and the task
    // row its row 6563, although neither is a prompt speech id.
    const std::vector<double> firstColumn = {6561.5, 1, 2, 151646, 3, 6563.5, 10.5, 20.5};
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(assembled.lmInputEmbeds->value({0, r, 0}), firstColumn[static_cast<std::size_t>(r)]) << r;
        // The last column shows that full rows were copied, not just their beginnings.
        EXPECT_EQ(assembled.lmInputEmbeds->value({0, r, 895}), firstColumn[static_cast<std::size_t>(r)]) << r;
    }

    // Prompt only, empty text: T = |P| + 2 + |S|.
    EXPECT_EQ(frontend.assemble("<|endofprompt|>", "", {10}).tPre, 4);

    // The marker is required in one of the two texts; here it is in neither.
    EXPECT_EQ(failure([&] { frontend.assemble("ab", "c", {}); }),
              "CosyVoice3 shape mismatch: <|endofprompt|> (id 151646) not present in promptText or ttsText");
    // 6761 is the table's row count, so it is the first id past the end.
    EXPECT_EQ(failure([&] { frontend.assemble("<|endofprompt|>", "", {6761}); }),
              "CosyVoice3 shape mismatch: speech token id 6761 out of range [0, 6761)");
    EXPECT_EQ(failure([&] { frontend.assemble("<|endofprompt|>", "", {-1}); }),
              "CosyVoice3 shape mismatch: speech token id -1 out of range [0, 6761)");
}

TEST(CosyVoice3TextFrontendTest, AcceptsTwoHundredFiftySixRowsOnly) {
    testsupport::TempDir dir;
    // No speech rows are written; they read as zeros from the file's holes, which is enough
    // because only the length is checked.
    const auto embeddings = std::make_shared<const CosyVoice3TextEmbeddings>(writeRuntimeTable(dir, {1, 151646}, {}));
    const CosyVoice3TextFrontend frontend(tokenizer(), embeddings);
    // 100 prompt ids (99 letters and the end-of-prompt token), 50 text ids, 104 speech ids: 256 rows.
    const std::string prompt = std::string(99, 'a') + "<|endofprompt|>";
    const std::string text(50, 'a');
    // 1 start + 100 prompt + 50 text + 1 task + 104 speech = 256, exactly the limit. One more
    // speech id gives 257 and must be refused, not cut off.
    EXPECT_EQ(frontend.assemble(prompt, text, std::vector<std::int32_t>(104, 7)).tPre, 256);
    EXPECT_EQ(failure([&] { frontend.assemble(prompt, text, std::vector<std::int32_t>(105, 7)); }),
              "CosyVoice3 shape mismatch: assembled T_pre=257 exceeds LLM-Prefill length 256");
}

TEST(CosyVoice3TextEmbeddingsTest, RefusesMalformedTables) {
    testsupport::TempDir dir;
    // Writes the case to one shared path, replacing the previous file, and returns the loader's
    // message.
    const auto load = [&](const SafetensorsWriter& writer) {
        writer.write(dir / "t.safetensors");
        return failure([&] { CosyVoice3TextEmbeddings(dir / "t.safetensors"); });
    };
    // Both tables agree on 1024, so the mismatch found is with the fixed width of 896.
    EXPECT_EQ(load(SafetensorsWriter().addSparse("text_embedding", "F32", {4, 1024}, 4).addSparse("speech_embedding", "F32", {4, 1024}, 4)),
              "CosyVoice3 shape mismatch: embed_dim=1024 does not match CosyVoice3Constants.embedDim=896");
    EXPECT_EQ(load(SafetensorsWriter().addSparse("text_embedding", "F16", {4, 896}, 2).addSparse("speech_embedding", "F32", {4, 896}, 4)),
              "CosyVoice3 shape mismatch: text_embedding expects [vocab, 896] fp32, got shape=[4, 896] dtype=F16");
    // The text table is well formed here, so the check gets as far as the speech table.
    EXPECT_EQ(load(SafetensorsWriter().addSparse("text_embedding", "F32", {4, 896}, 4).addSparse("speech_embedding", "F16", {4, 896}, 2)),
              "CosyVoice3 shape mismatch: speech_embedding expects [vocab, 896] fp32, got shape=[4, 896] dtype=F16");
    // Only the speech table is too narrow, and the message compares the two tables with each other
    // instead of naming the constant.
    EXPECT_EQ(load(SafetensorsWriter().addSparse("text_embedding", "F32", {4, 896}, 4).addSparse("speech_embedding", "F32", {4, 512}, 4)),
              "CosyVoice3 shape mismatch: text_embedding dim=896 != speech_embedding dim=512");
    EXPECT_EQ(load(SafetensorsWriter().addSparse("text_embedding", "F32", {4, 896}, 4)),
              "CosyVoice3 embedding table missing: speech_embedding");
}

} // namespace
} // namespace sonexa
