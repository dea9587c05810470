// The catalogue of streaming models and its engine factory.

#include <gtest/gtest.h>

#include "toolkit/asr/streaming/StreamingModelVariant.h"

using namespace sonexa;
namespace variants = StreamingModelVariants;

// Rows stand in the order allCases() must return them, so reordering or inserting a variant breaks
// this test even when the variant itself is right.
TEST(StreamingModelVariantTest, CatalogueRowsInOrder) {
    struct Row {
        const char* raw;
        const char* name;
        const char* repository;
        variants::EngineFamily family;
    };
    const Row rows[] = {
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", "Tidewell/parakeet-realtime-eou-120m-coreml/160ms",
         variants::EngineFamily::parakeetEou},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", "Tidewell/parakeet-realtime-eou-120m-coreml/320ms",
         variants::EngineFamily::parakeetEou},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", "Tidewell/parakeet-realtime-eou-120m-coreml/1280ms",
         variants::EngineFamily::parakeetEou},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/560ms",
         variants::EngineFamily::nemotron},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
         variants::EngineFamily::nemotron},
    };
    ASSERT_EQ(variants::allCases().size(), 5u);
    // The size was asserted first, so index i stays inside both lists. The raw value is checked in
    // both directions, which ties the stored string and the parsed variant together.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto variant = variants::allCases()[i];
        EXPECT_EQ(variants::rawValue(variant), rows[i].raw);
        EXPECT_EQ(variants::fromRawValue(rows[i].raw), variant);
        EXPECT_EQ(variants::displayName(variant), rows[i].name);
        EXPECT_EQ(variants::repo(variant).rawValue(), rows[i].repository);
        EXPECT_EQ(variants::engineFamily(variant), rows[i].family);
        // The two chunk size lookups exclude each other: the family decides which one has a value,
        // and the other must be nullopt.
        EXPECT_EQ(variants::eouChunkSize(variant).has_value(), rows[i].family == variants::EngineFamily::parakeetEou);
        EXPECT_EQ(variants::nemotronChunkSize(variant).has_value(), rows[i].family == variants::EngineFamily::nemotron);
    }
    // Lookup is case-sensitive: a capital N alone turns a known name into nullopt.
    EXPECT_EQ(variants::fromRawValue("Nemotron-560ms"), std::nullopt);
    EXPECT_EQ(variants::rawValue(variants::EngineFamily::parakeetEou), "parakeet-eou");
    EXPECT_EQ(variants::rawValue(variants::EngineFamily::nemotron), "nemotron");
}

// The factory returns a base pointer, so the dynamic cast checks the engine type: a wrong family
// gives null and stops the test before the getters are used.
TEST(StreamingModelVariantTest, FactoryBuildsUnloadedEnginesOfTheVariant) {
    const auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(
        variants::createManager(StreamingModelVariant::parakeetEou320ms));
    ASSERT_TRUE(eou);
    EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(eou->eouDebounceMs(), 1280);
    EXPECT_FALSE(eou->debugFeatures());
    // The shown length comes from the window, not from the variant's name: 10080 samples at 16 kHz
    // are 630 ms, while 320 ms is the shift of 5120 samples.
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(eou->getPartialTranscript(), "");

    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    const auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(
        variants::createManager(StreamingModelVariant::nemotron560ms, cpu));
    ASSERT_TRUE(nemotron);
    // The requested size is known before loading, although the display name below still follows
    // the default configuration.
    EXPECT_EQ(nemotron->requestedChunkSize(), NemotronChunkSize::ms560);
    EXPECT_EQ(nemotron->mlConfiguration().computeUnits, platform::MLComputeUnits::cpuOnly);
    // Until its metadata is read, the engine shows the default geometry.
    EXPECT_EQ(nemotron->displayName(), "Nemotron 0.6B (1120ms)");
}

// Pins the numbers that the audio windowing and the encoder input must agree on for the three
// chunk sizes.
TEST(StreamingModelVariantTest, ChunkSizeGeometry) {
    struct Row {
        StreamingChunkSize size;
        std::int64_t window, shift, ms, mel, encoder, preCache;
        const char* folder;
    };
    for (const auto& r : {Row{StreamingChunkSize::ms160, 2560, 1280, 160, 17, 2, 16, "160ms"},
                          Row{StreamingChunkSize::ms320, 10080, 5120, 630, 64, 4, 9, "320ms"},
                          Row{StreamingChunkSize::ms1280, 20480, 20480, 1280, 129, 16, 16, "1280ms"}}) {
        const auto& p = properties(r.size);
        EXPECT_EQ(p.windowSamples, r.window);
        EXPECT_EQ(p.shiftSamples, r.shift);
        EXPECT_EQ(p.durationMs, r.ms);
        EXPECT_EQ(p.melFrames, r.mel);
        // One mel frame per 160 samples plus one: 2560 / 160 + 1 = 17, 10080 / 160 + 1 = 64 and
        // 20480 / 160 + 1 = 129.
        EXPECT_EQ(p.melFrames, r.window / 160 + 1);
        EXPECT_EQ(p.encoderFrames, r.encoder);
        EXPECT_EQ(p.preCacheFrames, r.preCache);
        EXPECT_STREQ(p.variantFolder, r.folder);
    }
    // The local folder name differs from the repository path in the catalogue above, so neither
    // can be derived from the other.
    EXPECT_EQ(repo(StreamingChunkSize::ms320).folderName(), "parakeet-eou-streaming/320ms");
    EXPECT_EQ(nemotronChunkSizeFromRawValue(560), NemotronChunkSize::ms560);
    // 320 is a chunk size of the other family, and the Nemotron lookup must not accept it.
    EXPECT_EQ(nemotronChunkSizeFromRawValue(320), std::nullopt);
    EXPECT_EQ(folderName(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms80).folderName(), "nemotron-streaming/80ms");
}
