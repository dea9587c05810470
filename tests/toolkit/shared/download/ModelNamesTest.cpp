/*
 * Pins down which files each model repository needs, so that an accidental change to a name or a
 * set fails here. The first test runs a table of repository and variant pairs through
 * getRequiredModelNames and compares complete sets. The second asks for sets without a variant and
 * checks them by size, sample members or full content. The last covers the variant helpers, where
 * file names, streaming presets and compatibility have to agree with one another. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "toolkit/shared/download/ModelNames.h"

namespace MN = sonexa::ModelNames;
using sonexa::Repo;
using Set = MN::NameSet;

TEST(ModelNamesTest, RequiredNamesPerRepository) {
    struct Case {
        Repo repo;
        // An empty optional asks for the repository's default set, and the trace below prints it
        // as a dash.
        std::optional<std::string> variant;
        // Holds the complete set: a missing name and a surplus name both fail the row, while order
        // does not matter.
        Set expected;
    };
    // How the variant is read depends on the repository. vad ignores it, and diarizer changes sets
    // on the exact lowercase "offline", so "Offline" still gets the default pair. kokoro accepts
    // "g2p-only" or a model file name, which replaces the two default kokoro_21 models and keeps
    // the G2P files. sortformer hands an unknown variant back as the sole name. lseend treats it
    // as a stem and returns that stem once with .mlmodelc and once with .json.
    const Case cases[] = {
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::parakeetV3, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, {}, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, {}, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, {}, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtcZhCn,
         {},
         {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}},
        {Repo::parakeetJa, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou320, {}, {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::nemotronStreaming560,
         {},
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "tokenizer.json", "metadata.json"}},
        {Repo::diarizer, {}, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, "g2p-only", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoro,
         "kokoro_21_5s.mlmodelc",
         {"kokoro_21_5s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
          "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::kokoro,
         {},
         {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc",
          "g2p_vocab.json", "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::kokoroAne,
         {},
         {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
          "KokoroNoise.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "af_heart.bin"}},
        {Repo::sortformer, "not-a-variant", {"not-a-variant"}},
        {Repo::lseend,
         "CALLHOME/ls_eend_callhome_step",
         {"CALLHOME/ls_eend_callhome_step.mlmodelc", "CALLHOME/ls_eend_callhome_step.json"}},
        {Repo::pocketTts,
         {},
         {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
        {Repo::qwen3AsrInt8,
         {},
         {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin"}},
        {Repo::multilingualG2p, {}, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::cosyvoice3,
         {},
         {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16-stateful.mlmodelc", "Flow-N250-fp16.mlmodelc",
          "HiFT-T500-fp16.mlmodelc"}},
        {Repo::cohereTranscribeCoreml,
         {},
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::magpieTts,
         {},
         {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder.mlmodelc", "constants"}},
    };
    for (const Case& c : cases) {
        // The rows share one expectation, so the trace is what tells a failing row apart, for
        // example kokoro with and without a variant.
        SCOPED_TRACE(c.repo.rawValue() + " / " + c.variant.value_or("-"));
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected);
    }
}

TEST(ModelNamesTest, SetsWithGeneratedMembers) {
    const Set styletts = MN::getRequiredModelNames(Repo::styleTts2, std::nullopt);
    // The size catches surplus or lost members, and the six names below sample the numbered
    // models, the plain ones and the JSON files without listing all 14.
    EXPECT_EQ(styletts.size(), 14u);
    for (const char* name : {"compiled/styletts2_text_predictor_32.mlmodelc", "compiled/styletts2_decoder_4096.mlmodelc",
                             "compiled/styletts2_diffusion_step_512.mlmodelc", "compiled/styletts2_f0n_energy.mlmodelc",
                             "constants/text_cleaner_vocab.json", "config.json"})
        EXPECT_TRUE(styletts.count(name)) << name;

    const Set lseend = MN::getRequiredModelNames(Repo::lseend, std::nullopt);
    // Four variants with a .mlmodelc and a .json each give 8 names.
    EXPECT_EQ(lseend.size(), 8u);
    EXPECT_TRUE(lseend.count("DIHARD II/ls_eend_dih2_step.json"));
    // The default files come back as a vector, so here order counts: the model first, then its
    // JSON.
    EXPECT_EQ(MN::LSEEND::defaultRequiredFiles(),
              (std::vector<std::string>{"DIHARD III/ls_eend_dih3_step.mlmodelc", "DIHARD III/ls_eend_dih3_step.json"}));

    const Set sortformer = MN::getRequiredModelNames(Repo::sortformer, std::nullopt);
    // Three model families, each in v2 and v2.1, make the six names.
    EXPECT_EQ(sortformer, (Set{"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc", "SortformerNvidiaLow_v2.mlmodelc",
                               "SortformerNvidiaLow_v2.1.mlmodelc", "SortformerNvidiaHigh_v2.mlmodelc",
                               "SortformerNvidiaHigh_v2.1.mlmodelc"}));
    EXPECT_EQ(MN::ASR::requiredModels().size(), 4u);
    EXPECT_EQ(MN::Qwen3ASR::embeddingModelSet().size(), 3u);
    // The V1 set names the decoder without the _v2 suffix that the repository's default set
    // carries.
    EXPECT_EQ(MN::CohereTranscribe::requiredModelsV1().count("cohere_decoder_cache_external.mlmodelc"), 1u);
    // These are the seven .mlmodelc models alone; the repository's full set in the table above has
    // nine names because it adds vocab.json and af_heart.bin.
    EXPECT_EQ(MN::KokoroAne::requiredModels().size(), 7u);
}

TEST(ModelNamesTest, VariantsAndPresets) {
    using V = MN::Sortformer::Variant;
    EXPECT_EQ(MN::Sortformer::fileName(V::balancedV2_1), "SortformerNvidiaLow_v2.1.mlmodelc");
    // The default file and the default variant are separate constants, so changing one without the
    // other fails here.
    EXPECT_EQ(MN::Sortformer::defaultFile, MN::Sortformer::fileName(MN::Sortformer::defaultVariant));

    struct Preset {
        V variant;
        std::int64_t chunkLen, right, fifo, period;
    };
    // The fast and balanced presets share chunk length 6 and right context 7 and differ in the
    // queue length and update period, while the high context preset differs from both in chunk
    // length and right context as well.
    for (const Preset& p : {Preset{V::fastV2, 6, 7, 40, 31}, Preset{V::balancedV2_1, 6, 7, 188, 144},
                            Preset{V::highContextV2, 340, 40, 40, 340}}) {
        const auto c = MN::Sortformer::config(p.variant);
        EXPECT_EQ(c.modelVariant, p.variant);
        EXPECT_EQ(c.chunkLen, p.chunkLen);
        EXPECT_EQ(c.chunkRightContext, p.right);
        EXPECT_EQ(c.fifoLen, p.fifo);
        EXPECT_EQ(c.spkcacheUpdatePeriod, p.period);
        // The cache length and the boost rate are the same for the three presets, so they are
        // literals and not columns of the table.
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
    }
    const auto balanced = MN::Sortformer::config(V::balancedV2);
    // Compatibility crosses the v2 and v2.1 releases of one family but not the families
    // themselves.
    EXPECT_TRUE(MN::Sortformer::isCompatible(balanced, V::balancedV2_1));
    EXPECT_FALSE(MN::Sortformer::isCompatible(balanced, V::fastV2));
    EXPECT_TRUE(MN::Sortformer::isCompatible(MN::Sortformer::config(V::highContextV2_1), V::highContextV2));
    auto changedCache = balanced;
    // The copy keeps its balancedV2 tag, and changing the cache length from 188 to 100 still makes
    // it incompatible, so the tag alone does not decide.
    changedCache.spkcacheLen = 100;
    EXPECT_FALSE(MN::Sortformer::isCompatible(changedCache, V::balancedV2));
    auto noVariant = balanced;
    noVariant.modelVariant.reset();
    // Without a variant there is no file to name, and the result is an empty optional instead of
    // the default file.
    EXPECT_FALSE(MN::Sortformer::configFileName(noVariant));
    EXPECT_EQ(MN::Sortformer::configFileName(balanced), "SortformerNvidiaLow_v2.mlmodelc");

    using L = MN::LSEEND::Variant;
    EXPECT_EQ(MN::LSEEND::fromRawValue("DIHARD II"), L::dihard2);
    // Raw values match case exactly.
    EXPECT_FALSE(MN::LSEEND::fromRawValue("dihard ii"));
    EXPECT_EQ(MN::LSEEND::modelFile(L::ami), "AMI/ls_eend_ami_step.mlmodelc");
    EXPECT_EQ(MN::LSEEND::metadataFile(L::dihard3), "DIHARD III/ls_eend_dih3_step.json");

    EXPECT_EQ(MN::TTS::fileName(MN::TTS::Variant::fiveSecond), "kokoro_21_5s.mlmodelc");
    EXPECT_EQ(MN::TTS::durationSeconds(MN::TTS::Variant::fifteenSecond), 15);
    EXPECT_EQ(MN::TTS::defaultFile, MN::TTS::fileName(MN::TTS::defaultVariant));
}
