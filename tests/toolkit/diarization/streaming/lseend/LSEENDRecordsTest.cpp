/*
 * Tests the plain value types around the streaming model: the row-major matrix, the metadata read
 * from JSON, the progress record and the error texts. No model is loaded. Metadata is checked in
 * two stages: decode rejects missing keys and wrong types, while inconsistency() finds sizes that
 * decode well but contradict each other. The metadata tests start each case from a fresh minimal
 * JSON object, so cases do not affect one another.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/diarization/streaming/lseend/LSEENDMatrix.h"
#include "toolkit/diarization/streaming/lseend/LSEENDModelMetadata.h"
#include "toolkit/diarization/streaming/lseend/LSEENDResults.h"

using namespace sonexa;
using json = nlohmann::json;

namespace {

// Leaves out optional sizes such as win_length and n_mels, so the resolved values come from
// defaults or from the other keys. A conv_delay of 0 keeps the model's delay out of the latency.
json minimalMetadata() {
    return json::parse(R"({"input_dim": 345, "full_output_dim": 4, "real_output_dim": 2, "encoder_layers": 1,
        "decoder_layers": 1, "encoder_dim": 4, "num_heads": 1, "key_dim": 4, "head_dim": 4,
        "encoder_conv_cache_len": 3, "top_buffer_len": 5, "conv_delay": 0, "max_nspks": 4, "frame_hz": 10.0,
        "target_sample_rate": 8000, "state_shapes": {"enc_ret_kv": [1, 2, 4], "enc_ret_scale": [1],
        "enc_conv_cache": [1, 2, 3], "dec_ret_kv": [1, 2, 4], "dec_ret_scale": [1], "top_buffer": [1, 5, 2]}})");
}

} // namespace

TEST(LSEENDMatrixTest, ShapesAndSlices) {
    try {
        LSEENDMatrix(2, 3, std::vector<float>(5));
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidMatrixShape);
        EXPECT_STREQ(error.what(), "Invalid LS-EEND matrix shape: Expected 6 values, received 5.");
    }
    try {
        LSEENDMatrix(-1, 3, {});
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        // The sign has to be checked before the count, or the message would speak of -3 expected
        // values.
        EXPECT_EQ(error.message(), "Negative dimensions are not supported.");
    }
    EXPECT_NO_THROW(LSEENDMatrix(0, 4, {}));
    EXPECT_TRUE(LSEENDMatrix::empty(4).isEmpty());
    EXPECT_TRUE(LSEENDMatrix::zeros(3, 0).isEmpty());
    EXPECT_FALSE(LSEENDMatrix::zeros(1, 1).isEmpty());

    const LSEENDMatrix m(2, 3, {1, 2, 3, 4, 5, 6});
    // The width is clamped to 0..3: 10 keeps the whole matrix and -1 leaves two rows of no
    // columns.
    EXPECT_EQ(m.prefixColumns(10), m);
    EXPECT_EQ(m.prefixColumns(-1), LSEENDMatrix(2, 0, {}));
    EXPECT_EQ(m.prefixColumns(2), LSEENDMatrix(2, 2, {1, 2, 4, 5}));
    EXPECT_EQ(LSEENDMatrix::empty(3).prefixColumns(2), LSEENDMatrix(0, 2, {}));
    EXPECT_EQ(m.rowArrays(), (std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(m.element(1, 2), 6.0f);

    const LSEENDMatrix wide(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    // An operand without rows is dropped together with its column count, so a 7-column empty
    // matrix can start a 4-column one.
    EXPECT_EQ(LSEENDMatrix::empty(7).appendingRows(wide), wide);
    EXPECT_EQ(wide.appendingRows(LSEENDMatrix::empty(7)), wide);
    EXPECT_EQ(wide.appendingRows(wide).rows, 4);

    const LSEENDMatrix tall(3, 2, {1, 2, 3, 4, 5, 6});
    // Dropping more rows than there are leaves none, but the column count stays.
    EXPECT_EQ(tall.droppingFirstRows(5), LSEENDMatrix(0, 2, {}));
    EXPECT_EQ(tall.droppingFirstRows(0), tall);
    EXPECT_EQ(tall.droppingFirstRows(1), LSEENDMatrix(2, 2, {3, 4, 5, 6}));
    const LSEENDMatrix four(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    // Bounds are a start and an exclusive end. The start -3 is raised to 0, and a start behind the
    // end gives no rows instead of an error.
    EXPECT_EQ(four.rowSlice(-3, 2), LSEENDMatrix(2, 2, {1, 2, 3, 4}));
    EXPECT_EQ(four.rowSlice(3, 1), LSEENDMatrix(0, 2, {}));
    const auto sigmoid = LSEENDMatrix(1, 2, {0, 100}).applyingSigmoid();
    EXPECT_FLOAT_EQ(sigmoid.values[0], 0.5f);
    EXPECT_FLOAT_EQ(sigmoid.values[1], 1.0f);
}

TEST(LSEENDModelMetadataTest, DerivedValues) {
    const auto m = LSEENDModelMetadata::decode(minimalMetadata().dump());
    EXPECT_EQ(m.resolvedSampleRate(), 8000);
    EXPECT_EQ(m.resolvedWinLength(), 200);
    EXPECT_EQ(m.resolvedHopLength(), 80);
    EXPECT_EQ(m.resolvedNFFT(), 256);
    EXPECT_EQ(m.resolvedContextRecp(), 7);
    EXPECT_EQ(m.resolvedNMels(), 23);
    EXPECT_EQ(m.resolvedSubsampling(), 10);
    // A row waits for 7 hops and half an FFT: (7 x 80 + 128) / 8000.
    EXPECT_DOUBLE_EQ(m.streamingLatencySeconds(), 0.086);
    EXPECT_FALSE(m.inconsistency());

    struct Case {
        json changes;
        std::int64_t context, mels, nFFT, subsampling;
        double latency;
    };
    // In the third case a window of 400 needs the next power of two, 512, and half of that counts
    // towards the latency: (560 + 256) / 8000 = 0.102 s. In the fourth, 16000 / (160 x 12.5) gives
    // a subsampling of 8. In the fifth, 100 inputs over 2 + 1 + 2 blocks give 20 mels.
    const Case cases[] = {
        {{{"conv_delay", 4}}, 7, 23, 256, 10, 0.486},
        {{{"n_mels", 40}, {"input_dim", 600}}, 7, 40, 256, 10, 0.086},
        {{{"win_length", 400}}, 7, 23, 512, 10, (7 * 80 + 256) / 8000.0},
        {{{"frame_hz", 12.5}, {"hop_length", 160}, {"sample_rate", 16000}}, 7, 23, 256, 8, (7 * 160 + 128) / 16000.0},
        {{{"context_recp", 2}, {"input_dim", 100}}, 2, 20, 256, 10, (2 * 80 + 128) / 8000.0},
    };
    for (const Case& c : cases) {
        auto j = minimalMetadata();
        j.update(c.changes);
        const auto d = LSEENDModelMetadata::decode(j.dump());
        EXPECT_EQ(d.resolvedContextRecp(), c.context) << c.changes;
        EXPECT_EQ(d.resolvedNMels(), c.mels) << c.changes;
        EXPECT_EQ(d.resolvedNFFT(), c.nFFT) << c.changes;
        EXPECT_EQ(d.resolvedSubsampling(), c.subsampling) << c.changes;
        EXPECT_NEAR(d.streamingLatencySeconds(), c.latency, 1e-12) << c.changes;
    }
}

TEST(LSEENDModelMetadataTest, DecodingIsStrictAboutKeysAndTypes) {
    auto noShapes = minimalMetadata();
    noShapes.erase("state_shapes");
    EXPECT_THROW(LSEENDModelMetadata::decode(noShapes.dump()), json::exception);
    auto noTop = minimalMetadata();
    noTop["state_shapes"].erase("top_buffer");
    EXPECT_THROW(LSEENDModelMetadata::decode(noTop.dump()), json::exception);
    auto fraction = minimalMetadata();
    // A fraction must be refused; cut to 345 it would pass as a valid size.
    fraction["input_dim"] = 345.5;
    EXPECT_THROW(LSEENDModelMetadata::decode(fraction.dump()), json::exception);
    auto text = minimalMetadata();
    text["conv_delay"] = "4";
    EXPECT_THROW(LSEENDModelMetadata::decode(text.dump()), json::exception);
    EXPECT_THROW(LSEENDModelMetadata::decode("{"), json::exception);

    auto extras = minimalMetadata();
    // A null in this optional key reads as no value, and the unknown key is skipped.
    extras["feat_type"] = nullptr;
    extras["unknown"] = "ignored";
    EXPECT_FALSE(LSEENDModelMetadata::decode(extras.dump()).featType);

    // Sizes that do not fit together are found, though decoding accepts them.
    for (const json& change : {json{{"n_mels", 23}, {"context_recp", 8}}, json{{"full_output_dim", 3}}, json{{"real_output_dim", 3}},
                               json{{"hop_length", 0}}}) {
        auto j = minimalMetadata();
        j.update(change);
        // 23 x 17 is 391, not 345; 3 full outputs do not go with 2 real ones, nor 3 real ones with
        // 4 full; a hop of 0 cannot divide the sample rate into frames.
        EXPECT_TRUE(LSEENDModelMetadata::decode(j.dump()).inconsistency()) << change;
    }
}

TEST(LSEENDRecordsTest, ProgressJSONAndErrors) {
    const LSEENDStreamingProgress progress{3, 1.25, 5, 12, true};
    const auto object = json::parse(progress.toJSON());
    // The exact count makes an extra key fail too, not just a missing one.
    EXPECT_EQ(object.size(), 5u);
    for (const char* key : {"chunkIndex", "bufferSeconds", "numFramesEmitted", "totalFramesEmitted", "flush"})
        EXPECT_TRUE(object.contains(key)) << key;
    EXPECT_EQ(LSEENDStreamingProgress::fromJSON(progress.toJSON()), progress);
    auto missing = object;
    // The flag has no default: a record without it is rejected.
    missing.erase("flush");
    EXPECT_THROW(LSEENDStreamingProgress::fromJSON(missing.dump()), json::exception);

    EXPECT_STREQ(LSEENDError(LSEENDError::Kind::missingFeature, "top_buffer_out").what(),
                 "Missing CoreML feature: top_buffer_out");
    EXPECT_STREQ(LSEENDError(LSEENDError::Kind::modelPredictionFailed, "x").what(), "LS-EEND CoreML prediction failed: x");
    EXPECT_STREQ(LSEENDError(LSEENDError::Kind::invalidMetadata, "y").what(), "Invalid LS-EEND metadata: y");
    EXPECT_STREQ(LSEENDError(LSEENDError::Kind::unsupportedAudio, "z").what(), "Unsupported LS-EEND audio input: z");
}
