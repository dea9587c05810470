/*
 * Maps each model repository to the names that have to exist in its local folder, and builds the
 * file names and presets of models that come in variants. getRequiredModelNames is the entry
 * point: it switches on the repository, lets an optional variant narrow or replace the set for
 * some of them, and returns a copy. The loading code joins these names to the repository folder to
 * decide whether to download and whether a failed copy is broken. The names are therefore relative
 * paths, some with a sub-folder, and a changed spelling makes an existing copy look incomplete.
 * The shared sets are constant once built.
 */
#include "toolkit/shared/download/ModelNames.h"

namespace sonexa::ModelNames {

// Each set is built on first use, once per process; function-local statics make that safe.
#define SONEXA_NAME_SET(function, ...)                  \
    const NameSet& function() {                         \
        static const NameSet names{__VA_ARGS__};        \
        return names;                                   \
    }

namespace Diarizer {
SONEXA_NAME_SET(requiredModels, segmentationFile, embeddingFile)
}
namespace OfflineDiarizer {
SONEXA_NAME_SET(requiredModels, segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters)
}
namespace ASR {
// The ASR sets are not interchangeable: this one takes jointV3File where the V2 set takes
// jointFile, and the TdtCtc set has no encoderFile.
SONEXA_NAME_SET(requiredModels, preprocessorFile, encoderFile, decoderFile, jointV3File)
SONEXA_NAME_SET(requiredModelsV2, preprocessorFile, encoderFile, decoderFile, jointFile)
SONEXA_NAME_SET(requiredModelsTdtCtc, preprocessorFile, decoderFile, jointFile)
} // namespace ASR
namespace CTC {
SONEXA_NAME_SET(requiredModels, melSpectrogramFile, audioEncoderFile)
}
namespace CTCZhCn {
// Both encoder files are listed, so a copy holding just one of them counts as incomplete.
SONEXA_NAME_SET(requiredModels, preprocessorFile, encoderInt8File, encoderFp32File, decoderFile)
}
namespace TDTJa {
SONEXA_NAME_SET(requiredModels, preprocessorFile, encoderFile, decoderFile, jointFile)
}
namespace VAD {
SONEXA_NAME_SET(requiredModels, sileroVadFile)
}
namespace ParakeetEOU {
SONEXA_NAME_SET(requiredModels, encoderFile, decoderFile, jointFile, vocabulary)
}
namespace NemotronStreaming {
SONEXA_NAME_SET(requiredModels, preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizer, metadata)
}
namespace Qwen3ASR {
// getRequiredModelNames does not use this set; it returns requiredModels, which has
// embeddingWeights in place of embeddingFile.
SONEXA_NAME_SET(embeddingModelSet, audioEncoderFile, embeddingFile, decoderStatefulFile)
SONEXA_NAME_SET(requiredModels, audioEncoderFile, decoderStatefulFile, embeddingWeights)
} // namespace Qwen3ASR
namespace PocketTTS {
SONEXA_NAME_SET(requiredModels, condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsFolder)
}
namespace CosyVoice3 {
SONEXA_NAME_SET(requiredModels, llmPrefillFile, llmDecodeFile, flowFile, hiftFile)
}
namespace Magpie {
SONEXA_NAME_SET(requiredModels, textEncoderFile, decoderStepFile, nanocodecDecoderFile, constantsFolder)
}
namespace MultilingualG2P {
SONEXA_NAME_SET(requiredModels, encoderFile, decoderFile)
}
namespace CohereTranscribe {
// getRequiredModelNames returns this set, not the V1 one, which differs only in its decoder file.
SONEXA_NAME_SET(requiredModels, encoderFile, decoderFile, vocabulary)
SONEXA_NAME_SET(requiredModelsV1, encoderFile, decoderV1File, vocabulary)
} // namespace CohereTranscribe
namespace G2P {
SONEXA_NAME_SET(requiredModels, encoderFile, decoderFile, vocabularyFile)
}
namespace KokoroAne {
// Holds the seven stages alone. getRequiredModelNames returns requiredFiles, which adds the
// vocabulary and the default voice, so those two also decide whether a copy is complete.
SONEXA_NAME_SET(requiredModels, stages[0], stages[1], stages[2], stages[3], stages[4], stages[5], stages[6])
SONEXA_NAME_SET(requiredFiles, stages[0], stages[1], stages[2], stages[3], stages[4], stages[5], stages[6],
                vocabulary, defaultVoice)
} // namespace KokoroAne

#undef SONEXA_NAME_SET

namespace StyleTTS2 {
std::string textPredictor(int bucket) { return "styletts2_text_predictor_" + std::to_string(bucket); }
std::string decoder(int bucket) { return "styletts2_decoder_" + std::to_string(bucket); }
// The folder is part of the name: compiledFile(decoder(128)) gives
// "compiled/styletts2_decoder_128.mlmodelc".
std::string compiledFile(const std::string& baseName) { return "compiled/" + baseName + ".mlmodelc"; }
const NameSet& requiredModels() {
    // The lambda fills the set during static initialisation, so the finished set can be const and
    // the loops run once.
    static const NameSet names = [] {
        NameSet set;
        for (int bucket : textPredictorBuckets) set.insert(compiledFile(textPredictor(bucket)));
        set.insert(compiledFile(diffusionStep));
        set.insert(compiledFile(f0nEnergy));
        for (int bucket : decoderBuckets) set.insert(compiledFile(decoder(bucket)));
        // The vocabulary and the configuration go in without compiledFile, so they get neither the
        // compiled folder nor the model extension.
        set.insert(textCleanerVocabulary);
        set.insert(config);
        return set;
    }();
    return names;
}
} // namespace StyleTTS2

namespace TTS {
// Tests for fiveSecond only, so another value falls to the 15 second file; durationSeconds makes
// the same test and the two must stay in step.
std::string fileName(Variant variant) {
    return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}
int durationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }
const NameSet& requiredModels() {
    static const NameSet names{fileName(Variant::fiveSecond), fileName(Variant::fifteenSecond)};
    return names;
}
} // namespace TTS

namespace Sortformer {
// The switch has no default, and the return after it serves values outside the enumeration. For
// those, fileName yields just the extension.
std::string modelStem(Variant variant) {
    switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    }
    return {};
}

std::string fileName(Variant variant) { return modelStem(variant) + ".mlmodelc"; }

// Builds the preset in two steps: the values common to all variants first, then the four streaming
// lengths that depend on the variant. The two versions of a preset differ only in modelVariant.
SortformerConfig config(Variant variant) {
    SortformerConfig c;
    c.modelVariant = variant;
    c.numSpeakers = 4;
    c.preEncoderDims = 512;
    c.subsamplingFactor = 8;
    c.chunkLeftContext = 1;
    c.spkcacheLen = 188;
    c.spkcacheSilFramesPerSpk = 3;
    c.debugMode = false;
    c.sampleRate = 16000;
    // Window and stride are in samples: at 16000 samples a second, 400 and 160 are 25 ms and 10
    // ms.
    c.melWindow = 400;
    c.melStride = 160;
    c.melFeatures = 128;
    c.silenceThreshold = 0.2f;
    c.predScoreThreshold = 0.25f;
    c.scoresBoostLatest = 0.05f;
    c.strongBoostRate = 0.75f;
    c.weakBoostRate = 1.5f;
    c.minPosScoresRate = 0.5f;
    c.maxIndex = 99999;
    // The fast and balanced presets share their chunk lengths and differ in the queue length and
    // update period. A value outside the enumeration leaves these four fields as SortformerConfig
    // initialises them.
    switch (variant) {
    case Variant::fastV2:
    case Variant::fastV2_1:
        c.chunkLen = 6, c.chunkRightContext = 7, c.fifoLen = 40, c.spkcacheUpdatePeriod = 31;
        break;
    case Variant::balancedV2:
    case Variant::balancedV2_1:
        c.chunkLen = 6, c.chunkRightContext = 7, c.fifoLen = 188, c.spkcacheUpdatePeriod = 144;
        break;
    case Variant::highContextV2:
    case Variant::highContextV2_1:
        c.chunkLen = 340, c.chunkRightContext = 40, c.fifoLen = 40, c.spkcacheUpdatePeriod = 340;
        break;
    }
    return c;
}

// Compares the total chunk span, the queue length and the speaker cache length, not every field.
// Both versions of a preset therefore accept the same configurations, and modelVariant plays no
// part.
bool isCompatible(const SortformerConfig& configuration, Variant variant) {
    const SortformerConfig preset = config(variant);
    // Wrapping arithmetic keeps overflowing configurations defined; they simply do not match.
    auto frames = [](const SortformerConfig& c) {
        const auto sum = static_cast<std::uint64_t>(c.chunkLen) + static_cast<std::uint64_t>(c.chunkLeftContext) +
                         static_cast<std::uint64_t>(c.chunkRightContext);
        // The fast preset gives (6 + 1 + 7) x 8 = 112 and the high context one (340 + 1 + 40) x 8
        // = 3048. Only the product counts, so a chunk of 7 with a right context of 6 also matches
        // 112.
        return sum * static_cast<std::uint64_t>(c.subsamplingFactor);
    };
    // fifoLen is what separates fast (40) from balanced (188), since both span 112 frames. The
    // literal 188 repeats the spkcacheLen set in config, so the two have to change together.
    return frames(configuration) == frames(preset) && configuration.fifoLen == preset.fifoLen &&
           configuration.spkcacheLen == 188;
}

// A configuration without a variant has no file name; compatibility is not checked here.
std::optional<std::string> configFileName(const SortformerConfig& configuration) {
    if (!configuration.modelVariant) return std::nullopt;
    return fileName(*configuration.modelVariant);
}

const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet set;
        // Without a chosen variant, the files of all variants are required together.
        for (Variant v : allVariants) set.insert(fileName(v));
        return set;
    }();
    return names;
}
} // namespace Sortformer

namespace LSEEND {
// These strings are also folder names in pathStem, so their capitals and spaces are part of the
// paths on disk.
std::string rawValue(Variant variant) {
    switch (variant) {
    case Variant::ami: return "AMI";
    case Variant::callhome: return "CALLHOME";
    case Variant::dihard2: return "DIHARD II";
    case Variant::dihard3: return "DIHARD III";
    }
    return {};
}

// Inverts rawValue by searching the variants, which avoids a second table. The match is exact, so
// "ami" finds nothing while "AMI" does.
std::optional<Variant> fromRawValue(const std::string& raw) {
    for (Variant v : allVariants)
        if (rawValue(v) == raw) return v;
    return std::nullopt;
}

std::string modelStem(Variant variant) {
    switch (variant) {
    case Variant::ami: return "ls_eend_ami_step";
    case Variant::callhome: return "ls_eend_callhome_step";
    case Variant::dihard2: return "ls_eend_dih2_step";
    case Variant::dihard3: return "ls_eend_dih3_step";
    }
    return {};
}

// Model and metadata share this stem: ami gives "AMI/ls_eend_ami_step", to which modelFile and
// metadataFile add their extensions.
std::string pathStem(Variant variant) { return rawValue(variant) + "/" + modelStem(variant); }
std::string modelFile(Variant variant) { return pathStem(variant) + ".mlmodelc"; }
std::string metadataFile(Variant variant) { return pathStem(variant) + ".json"; }
std::vector<std::string> requiredFiles(Variant variant) { return {modelFile(variant), metadataFile(variant)}; }
std::vector<std::string> defaultRequiredFiles() { return requiredFiles(Variant::dihard3); }

const NameSet& requiredModels() {
    static const NameSet names = [] {
        NameSet set;
        // Each variant adds its model and its metadata, so a model without its JSON file leaves
        // the copy incomplete.
        for (Variant v : allVariants) set.insert({modelFile(v), metadataFile(v)});
        return set;
    }();
    return names;
}
} // namespace LSEEND

// Returns by value, so callers may change the result without touching the shared sets. The variant
// matters only for diarizer, kokoro, sortformer and lseend; the other repositories ignore it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo.value()) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3: return ASR::requiredModels();
    case Repo::parakeetV2: return ASR::requiredModelsV2();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetCtcZhCn: return CTCZhCn::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
    case Repo::nemotronStreaming160:
    case Repo::nemotronStreaming80: return NemotronStreaming::requiredModels();
    case Repo::diarizer:
        // An empty optional compares unequal to "offline", so no variant and an unknown one both
        // select the Diarizer set.
        return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: {
        if (variant == "g2p-only") return G2P::requiredModels();
        // A variant is taken as a complete file name and replaces both TTS models. The G2P and
        // MultilingualG2P names are added in either case, unlike "g2p-only", which has already
        // returned without the multilingual ones.
        NameSet names = variant ? NameSet{*variant} : TTS::requiredModels();
        names.insert(G2P::requiredModels().begin(), G2P::requiredModels().end());
        names.insert(MultilingualG2P::requiredModels().begin(), MultilingualG2P::requiredModels().end());
        return names;
    }
    case Repo::kokoroAne: return KokoroAne::requiredFiles();
    // The variant must be a full file name with its extension, as Sortformer::fileName builds it.
    case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case Repo::lseend:
        // Here the variant is a stem without extension, as from pathStem: "AMI/ls_eend_ami_step"
        // gives the .mlmodelc and the .json name.
        return variant ? NameSet{*variant + ".mlmodelc", *variant + ".json"} : LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsTdtCtc();
    case Repo::cosyvoice3: return CosyVoice3::requiredModels();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::magpieTts: return Magpie::requiredModels();
    case Repo::styleTts2: return StyleTTS2::requiredModels();
    }
    // A repository value without a case gets an empty set, which loadModelsOnce treats as present,
    // so it goes on to load without downloading.
    return {};
}

} // namespace sonexa::ModelNames
