/*
 * Collects the fixed names of model bundles, vocabularies, voices and folders that a local model
 * folder can hold, with one namespace per model family. Many constants come in pairs, a bare stem
 * and the same stem with ".mlmodelc"; both are separate literals, so a rename has to change the
 * two together. The requiredModels functions return a set by const reference, while
 * getRequiredModelNames takes a Repo and returns a set by value. Families reuse the same text,
 * such as "vocab.json" or "Preprocessor.mlmodelc", so a name identifies a file only together with
 * its repository's folder.
 */
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "toolkit/shared/download/Repo.h"
#include "toolkit/shared/ml/SortformerConfig.h"

namespace sonexa::ModelNames {

using NameSet = std::set<std::string>;

// Names that must exist in a repository's local folder (paths relative to it).
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

namespace Diarizer {
inline constexpr const char* segmentation = "pyannote_segmentation";
inline constexpr const char* embedding = "wespeaker_v2";
// A ".mlmodelc" bundle is Core ML's compiled form of a model and is a directory, so an existence
// check must accept directories as well as plain files.
inline constexpr const char* segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr const char* embeddingFile = "wespeaker_v2.mlmodelc";
// The set comes back as a const reference, so a caller that wants to add names has to copy it
// first.
const NameSet& requiredModels();
} // namespace Diarizer

namespace OfflineDiarizer {
// The identifiers segmentation and embedding also exist in Diarizer with other text
// ("pyannote_segmentation", "wespeaker_v2"). Qualifying with the wrong namespace still compiles
// and then asks for a different bundle.
inline constexpr const char* segmentation = "Segmentation";
inline constexpr const char* fbank = "FBank";
inline constexpr const char* embedding = "Embedding";
inline constexpr const char* pldaRho = "PldaRho";
// Already carries its extension and has no separate file constant; appending ".mlmodelc" as for
// the stems would give a wrong name.
inline constexpr const char* pldaParameters = "plda-parameters.json";
inline constexpr const char* segmentationFile = "Segmentation.mlmodelc";
inline constexpr const char* fbankFile = "FBank.mlmodelc";
inline constexpr const char* embeddingFile = "Embedding.mlmodelc";
inline constexpr const char* pldaRhoFile = "PldaRho.mlmodelc";
const NameSet& requiredModels();
} // namespace OfflineDiarizer

namespace ASR {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* joint = "JointDecision";
inline constexpr const char* ctcHead = "CtcHead";
inline constexpr const char* vocabulary = "parakeet_vocab.json";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* jointFile = "JointDecision.mlmodelc";
// This file has no stem constant. Adding ".mlmodelc" to joint gives "JointDecision.mlmodelc",
// which is jointFile and not this one.
inline constexpr const char* jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr const char* ctcHeadFile = "CtcHead.mlmodelc";
// The three functions of this namespace share one signature, so the compiler cannot catch a call
// to the wrong one.
const NameSet& requiredModels();
const NameSet& requiredModelsV2();
const NameSet& requiredModelsTdtCtc();
} // namespace ASR

namespace CTC {
inline constexpr const char* melSpectrogram = "MelSpectrogram";
inline constexpr const char* audioEncoder = "AudioEncoder";
// ASR uses the same identifier for "parakeet_vocab.json", so the two constants are not
// interchangeable.
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* melSpectrogramFile = "MelSpectrogram.mlmodelc";
inline constexpr const char* audioEncoderFile = "AudioEncoder.mlmodelc";
const NameSet& requiredModels();
} // namespace CTC

namespace CTCZhCn {
inline constexpr const char* preprocessor = "Preprocessor";
// The version and the precision differ together between the two encoders. Swapping only "int8" for
// "fp32" would give "Encoder-v2-fp32", which is neither of them.
inline constexpr const char* encoderInt8 = "Encoder-v2-int8";
inline constexpr const char* encoderFp32 = "Encoder-v1-fp32";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderInt8File = "Encoder-v2-int8.mlmodelc";
inline constexpr const char* encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
// Takes no argument, so a caller cannot tell it which of the two encoders is wanted.
const NameSet& requiredModels();
} // namespace CTCZhCn

namespace TDTJa {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
// The "v2" is part of the text here although the identifier does not show it. The joint stem also
// differs from the one in ASR: "Jointerv2" against "JointDecision".
inline constexpr const char* decoder = "Decoderv2";
inline constexpr const char* joint = "Jointerv2";
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoderv2.mlmodelc";
inline constexpr const char* jointFile = "Jointerv2.mlmodelc";
const NameSet& requiredModels();
} // namespace TDTJa

namespace VAD {
// The stem itself contains dots. Code that strips an extension must cut at the last dot of the
// file name; cutting at the first one would leave "silero-vad-unified-256ms-v6".
inline constexpr const char* sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr const char* sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
} // namespace VAD

namespace ParakeetEOU {
inline constexpr const char* encoder = "streaming_encoder";
// Lower case matters: NameSet compares strings byte by byte, so "decoder.mlmodelc" does not match
// the "Decoder.mlmodelc" of ASR, even where the file system ignores case.
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint_decision";
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* encoderFile = "streaming_encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
} // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr const char* preprocessor = "preprocessor";
inline constexpr const char* encoder = "encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint";
inline constexpr const char* tokenizer = "tokenizer.json";
inline constexpr const char* metadata = "metadata.json";
inline constexpr const char* preprocessorFile = "preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint.mlmodelc";
// Unlike the other names of this namespace, this one includes a subfolder. Joined to the
// repository folder it lies one level deeper than encoderFile, so a listing of the top level alone
// would not show it.
inline constexpr const char* encoderInt8File = "encoder/encoder_int8.mlmodelc";
const NameSet& requiredModels();
} // namespace NemotronStreaming

namespace Qwen3ASR {
// This namespace declares full file names only, so nothing has to be appended to them.
inline constexpr const char* audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr const char* embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr const char* decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr const char* decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
// A ".bin" file and not a model bundle. Its text has the plural "embeddings", while embeddingFile
// has the singular, so neither can be derived from the other by changing the extension.
inline constexpr const char* embeddingWeights = "qwen3_asr_embeddings.bin";
inline constexpr const char* lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr const char* decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr const char* decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const NameSet& embeddingModelSet();
const NameSet& requiredModels();
} // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr const char* condStep = "cond_step";
inline constexpr const char* flowlmStep = "flowlm_step";
inline constexpr const char* flowDecoder = "flow_decoder";
inline constexpr const char* mimiDecoder = "mimi_decoder";
inline constexpr const char* mimiEncoder = "mimi_encoder";
inline constexpr const char* condStepFile = "cond_step.mlmodelc";
inline constexpr const char* flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr const char* flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr const char* mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr const char* mimiEncoderFile = "mimi_encoder.mlmodelc";
// A folder name that differs from Magpie's "constants"; the two are not interchangeable.
inline constexpr const char* constantsFolder = "constants_bin";
const NameSet& requiredModels();
} // namespace PocketTTS

namespace CosyVoice3 {
inline constexpr const char* llmPrefill = "LLM-Prefill-T256-M768-fp16";
inline constexpr const char* llmDecode = "LLM-Decode-M768-fp16-stateful";
inline constexpr const char* flow = "Flow-N250-fp16";
inline constexpr const char* hift = "HiFT-T500-fp16";
// Sidecar repeats this text as its own literal, and unqualified use inside Sidecar picks the inner
// one. Changing only one of them would leave two names for the same file.
inline constexpr const char* speechEmbedding = "speech_embedding-fp16.safetensors";
inline constexpr const char* llmPrefillFile = "LLM-Prefill-T256-M768-fp16.mlmodelc";
inline constexpr const char* llmDecodeFile = "LLM-Decode-M768-fp16-stateful.mlmodelc";
inline constexpr const char* flowFile = "Flow-N250-fp16.mlmodelc";
inline constexpr const char* hiftFile = "HiFT-T500-fp16.mlmodelc";
const NameSet& requiredModels();
namespace Sidecar {
// Compare folder names with a trailing slash when matching by prefix. A plain "embeddings" also
// matches "embeddings-runtime-fp32.safetensors", and a plain "tokenizer" also matches
// "tokenizer_config.json".
inline constexpr const char* embeddingsFolder = "embeddings";
inline constexpr const char* tokenizerFolder = "tokenizer";
inline constexpr const char* voicesFolder = "voices";
inline constexpr const char* speechEmbedding = "speech_embedding-fp16.safetensors";
inline constexpr const char* runtimeEmbeddings = "embeddings-runtime-fp32.safetensors";
inline constexpr const char* specialTokens = "special_tokens.json";
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* merges = "merges.txt";
inline constexpr const char* tokenizerConfig = "tokenizer_config.json";
// Has no extension, unlike KokoroAne::defaultVoice, which is the complete file name
// "af_heart.bin".
inline constexpr const char* defaultVoice = "cosyvoice3-default-zh";
} // namespace Sidecar
} // namespace CosyVoice3

namespace Magpie {
inline constexpr const char* textEncoder = "text_encoder";
inline constexpr const char* decoderPrefill = "decoder_prefill";
inline constexpr const char* decoderStep = "decoder_step";
inline constexpr const char* nanocodecDecoder = "nanocodec_decoder";
inline constexpr const char* textEncoderFile = "text_encoder.mlmodelc";
inline constexpr const char* decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr const char* decoderStepFile = "decoder_step.mlmodelc";
inline constexpr const char* nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr const char* constantsFolder = "constants";
inline constexpr const char* tokenizerFolder = "tokenizer";
const NameSet& requiredModels();
} // namespace Magpie

namespace StyleTTS2 {
// Sorted ascending, so a search such as std::lower_bound gives the smallest size that fits: 100
// leads to 128, 128 stays 128, and 513 finds nothing.
inline constexpr std::array<int, 5> textPredictorBuckets{32, 64, 128, 256, 512};
// Entry by entry, these are eight times the text predictor sizes: 32 pairs with 256 and 512 with
// 4096. The values 256 and 512 occur in both lists, so a bare number does not tell which list it
// came from.
inline constexpr std::array<int, 5> decoderBuckets{256, 512, 1024, 2048, 4096};
// The 512 is a fixed part of this name and is not filled in from a bucket list.
inline constexpr const char* diffusionStep = "styletts2_diffusion_step_512";
inline constexpr const char* f0nEnergy = "styletts2_f0n_energy";
// Already includes its folder, so it is relative to the repository folder and not to "constants".
inline constexpr const char* textCleanerVocabulary = "constants/text_cleaner_vocab.json";
inline constexpr const char* config = "config.json";
// "styletts2_text_predictor_<bucket>" and "styletts2_decoder_<bucket>".
std::string textPredictor(int bucket);
// The parameter is a plain int, so its type does not keep out numbers missing from decoderBuckets.
// Combined with compiledFile, bucket 256 gives "compiled/styletts2_decoder_256.mlmodelc".
std::string decoder(int bucket);
// "compiled/" + base name + ".mlmodelc".
std::string compiledFile(const std::string& baseName);
const NameSet& requiredModels();
} // namespace StyleTTS2

namespace MultilingualG2P {
inline constexpr const char* encoder = "MultilingualG2PEncoder";
inline constexpr const char* decoder = "MultilingualG2PDecoder";
inline constexpr const char* encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
} // namespace MultilingualG2P

namespace CohereTranscribe {
inline constexpr const char* encoder = "cohere_encoder";
// The text without a version belongs to V1, and the plain identifier decoder holds the "_v2" text.
// The V1 stem is also a prefix of the other, so compare whole names; a starts-with test would
// match both.
inline constexpr const char* decoderV1 = "cohere_decoder_cache_external";
inline constexpr const char* decoder = "cohere_decoder_cache_external_v2";
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* encoderFile = "cohere_encoder.mlmodelc";
inline constexpr const char* decoderV1File = "cohere_decoder_cache_external.mlmodelc";
inline constexpr const char* decoderFile = "cohere_decoder_cache_external_v2.mlmodelc";
const NameSet& requiredModels();
// Same signature as requiredModels, so the choice of decoder generation rests with the caller.
const NameSet& requiredModelsV1();
} // namespace CohereTranscribe

namespace G2P {
inline constexpr const char* encoder = "G2PEncoder";
inline constexpr const char* decoder = "G2PDecoder";
// Here the vocabulary is split into stem and file name, while the constants called vocabulary in
// other namespaces already end in ".json".
inline constexpr const char* vocabularyName = "g2p_vocab";
// This is also the ending of "MultilingualG2PEncoder.mlmodelc", so an ends-with match would
// confuse the two families.
inline constexpr const char* encoderFile = "G2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "G2PDecoder.mlmodelc";
inline constexpr const char* vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
} // namespace G2P

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
// The list is kept by hand. Raising the size without adding an entry still compiles, and the extra
// slot becomes the zero value, which is fiveSecond a second time.
inline constexpr std::array<Variant, 2> allVariants{Variant::fiveSecond, Variant::fifteenSecond};
std::string fileName(Variant variant);
int durationSeconds(Variant variant);
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
// A literal that is not computed from defaultVariant; whoever changes the default has to edit both
// lines.
inline constexpr const char* defaultFile = "kokoro_21_15s.mlmodelc";
const NameSet& requiredModels();
} // namespace TTS

namespace KokoroAne {
// The entries are complete file names. If the size were larger than the number of entries, the
// remaining pointers would be null, and building a std::string from one is undefined.
inline constexpr std::array<const char*, 7> stages{
    "KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
    "KokoroNoise.mlmodelc",   "KokoroVocoder.mlmodelc",    "KokoroTail.mlmodelc"};
inline constexpr const char* vocabulary = "vocab.json";
inline constexpr const char* defaultVoice = "af_heart.bin";
const NameSet& requiredModels();
const NameSet& requiredFiles();
} // namespace KokoroAne

namespace Sortformer {
using Variant = SortformerVariant;
// Variant is an alias for an enum declared with SortformerConfig, so an enumerator added there
// does not appear in this list until it is entered here.
inline constexpr std::array<Variant, 6> allVariants{Variant::fastV2,       Variant::fastV2_1,
                                                    Variant::balancedV2,   Variant::balancedV2_1,
                                                    Variant::highContextV2, Variant::highContextV2_1};
std::string modelStem(Variant variant);
std::string fileName(Variant variant);
SortformerConfig config(Variant variant);
bool isCompatible(const SortformerConfig& configuration, Variant variant);
// The result can be absent, so callers must test it before using the name.
std::optional<std::string> configFileName(const SortformerConfig& configuration);
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// Written out separately from defaultVariant. The text has "v2.1" but no word for "fast", so the
// match between the two cannot be read from the name.
inline constexpr const char* defaultFile = "Sortformer_v2.1.mlmodelc";
const NameSet& requiredModels();
} // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> allVariants{Variant::ami, Variant::callhome, Variant::dihard2,
                                                    Variant::dihard3};
// The raw value; also the variant's folder inside the repository and its description.
std::string rawValue(Variant variant);
// Absence is the result for text that names no variant, so callers handling outside input need a
// branch for it.
std::optional<Variant> fromRawValue(const std::string& raw);
std::string modelStem(Variant variant);
std::string pathStem(Variant variant);
std::string modelFile(Variant variant);
std::string metadataFile(Variant variant);
inline constexpr Variant defaultVariant = Variant::dihard3;
// Returns a vector, which keeps its order and could hold duplicates, while requiredModels returns
// a sorted set of unique names.
std::vector<std::string> requiredFiles(Variant variant);
std::vector<std::string> defaultRequiredFiles();
const NameSet& requiredModels();
} // namespace LSEEND

} // namespace sonexa::ModelNames
