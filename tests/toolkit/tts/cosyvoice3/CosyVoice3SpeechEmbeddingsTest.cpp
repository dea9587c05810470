/*
 * Writes small or full-size safetensors files and loads them as the speech embedding table. One
 * test reads rows back, both as new arrays and into a caller's array, and checks that bad ids
 * leave the destination alone. The other gives the loader tables with a wrong width, type, rank or
 * name and compares the error text.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"

#include "SafetensorsWriter.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TempDir.h"
#include "toolkit/tts/common/CosyVoice3Error.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

using platform::Float16;

// Element i of row r is r + 0.25 * (i % 4), so a value shows both its row and its position within
// a group of four.
std::vector<Float16> table(int rows, int dim) {
    std::vector<Float16> values(static_cast<std::size_t>(rows) * dim);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < dim; ++i) values[static_cast<std::size_t>(r * dim + i)] = static_cast<Float16>(r + 0.25f * (i % 4));
    return values;
}

// Returns the message so that a test can compare it directly; "no error" makes an unexpected
// success show up as a plain mismatch.
std::string errorOf(const std::filesystem::path& path) {
    try {
        CosyVoice3SpeechEmbeddings::load(path);
    } catch (const CosyVoice3Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(CosyVoice3SpeechEmbeddingsTest, FillsRowsAndRefusesIdsOutsideTheTable) {
    testsupport::TempDir dir;
    const auto path = dir / "speech_embedding-fp16.safetensors";
    testing::SafetensorsWriter().add("speech_embedding", "F16", {6761, 896}, table(6761, 896)).write(path);
    const auto embeddings = CosyVoice3SpeechEmbeddings::load(path);
    EXPECT_EQ(embeddings->numTokens(), 6761);

    const auto row = embeddings->embedding(500);
    EXPECT_EQ(row->shape(), (std::vector<std::int64_t>{1, 1, 896}));
    EXPECT_EQ(row->value(std::int64_t{0}), 500.0);
    // Half precision holds quarter steps exactly only below 512, which is why row 500 is used
    // here. Around 6760 the spacing is 4, and 6760 is a multiple of 4, so its first element is
    // exact too.
    EXPECT_EQ(row->value(std::int64_t{3}), 500.75);
    EXPECT_EQ(embeddings->embedding(6760)->value(std::int64_t{0}), 6760.0);

    // A strided destination receives the row at its last dimension's stride.
    platform::MLMultiArray strided({1, 1, 896}, platform::MLMultiArrayDataType::float32, {1792, 1792, 2});
    embeddings->fillEmbedding(7, strided);
    // With stride 2, element 5 sits at slot 10 and holds 7 + 0.25 * (5 % 4) = 7.25. The odd slots
    // are gaps and must stay untouched.
    EXPECT_EQ(strided.data<float>()[2 * 5], 7.25f);
    EXPECT_EQ(strided.data<float>()[1], 0.0f);

    // The first id past the end and the first below zero.
    for (std::int32_t bad : {6761, -1}) {
        platform::MLMultiArray target({1, 1, 896}, platform::MLMultiArrayDataType::float32);
        try {
            embeddings->fillEmbedding(bad, target);
            ADD_FAILURE() << bad;
        } catch (const CosyVoice3Error& error) {
            EXPECT_EQ(error.message(), "speech token id " + std::to_string(bad) + " out of range [0, 6761)");
        }
        // A refused id must not leave a partly written row behind.
        EXPECT_EQ(target.data<float>()[0], 0.0f);
    }
}

TEST(CosyVoice3SpeechEmbeddingsTest, RefusesMalformedTables) {
    testsupport::TempDir dir;
    const auto wide = dir / "wide.safetensors";
    testing::SafetensorsWriter().addSparse("speech_embedding", "F16", {6761, 1024}, 2).write(wide);
    EXPECT_EQ(errorOf(wide), "CosyVoice3 shape mismatch: speech_embedding dim=1024 does not match CosyVoice3 embedDim=896");
    const auto f32 = dir / "f32.safetensors";
    testing::SafetensorsWriter().addSparse("speech_embedding", "F32", {10, 896}, 4).write(f32);
    EXPECT_EQ(errorOf(f32), "CosyVoice3 shape mismatch: speech_embedding expects [vocab, 896] fp16, got shape=[10, 896] dtype=F32");
    const auto rank3 = dir / "rank3.safetensors";
    // The trailing 1 leaves the element count unchanged, so this is refused for its rank alone.
    testing::SafetensorsWriter().addSparse("speech_embedding", "F16", {6761, 896, 1}, 2).write(rank3);
    EXPECT_EQ(errorOf(rank3), "CosyVoice3 shape mismatch: speech_embedding expects [vocab, 896] fp16, got shape=[6761, 896, 1] dtype=F16");
    const auto missing = dir / "missing.safetensors";
    testing::SafetensorsWriter().addSparse("other", "F16", {2, 896}, 2).write(missing);
    EXPECT_EQ(errorOf(missing), "CosyVoice3 embedding table missing: speech_embedding");
}

} // namespace
} // namespace sonexa
