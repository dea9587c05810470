/*
 * Maps each Repo case to its identifier, its remote repository, an optional subfolder there and
 * its local folder. A constant table indexed by the case value holds the data, and the accessors
 * fill in defaults for null columns. Adding a repository therefore means adding an enumerator and
 * a row at the same position.
 */
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

namespace {

// Null selects the default given beside each field; an empty string would be taken literally.
struct RepoRow {
    const char* name;       // raw value without "Tidewell/"
    const char* remotePath; // nullptr: "Tidewell/" + name
    const char* subPath;    // nullptr: none
    const char* folderName; // nullptr: name without "-coreml"
};

constexpr const char* kOwner = "Tidewell/";

// Declaration order is the order of Repo::Case.
constexpr RepoRow kRows[] = {
    {"silero-vad-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr, nullptr},
    {"parakeet-ctc-110m-coreml", "Tidewell/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", "Tidewell/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {"parakeet-ctc-0.6b-zh-cn-coreml", nullptr, nullptr, "parakeet-ctc-zh-cn"},
    {"parakeet-0.6b-ja-coreml", nullptr, nullptr, "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "Tidewell/parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "Tidewell/parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "Tidewell/parakeet-realtime-eou-120m-coreml", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/160ms", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/80ms", "Tidewell/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    {"speaker-diarization-coreml", nullptr, nullptr, nullptr},
    {"kokoro-82m-coreml", nullptr, nullptr, "kokoro"},
    {"kokoro-82m-coreml/ANE", "Tidewell/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {"diar-streaming-sortformer-coreml", "Tidewell/diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {"ls-eend-coreml", nullptr, nullptr, nullptr},
    {"pocket-tts-coreml", nullptr, nullptr, nullptr},
    {"qwen3-asr-0.6b-coreml/f32", "Tidewell/qwen3-asr-0.6b-coreml", "f32", nullptr},
    {"qwen3-asr-0.6b-coreml/int8", "Tidewell/qwen3-asr-0.6b-coreml", "int8", nullptr},
    {"charsiu-g2p-byt5-coreml", nullptr, nullptr, nullptr},
    {"parakeet-tdt-ctc-110m-coreml", "Tidewell/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {"CosyVoice3-0.5B-coreml", nullptr, nullptr, "cosyvoice3"},
    {"cohere-transcribe-03-2026-coreml/q8", "Tidewell/cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {"magpie-tts-multilingual-357m-coreml", nullptr, nullptr, "magpie-tts"},
    {"StyleTTS-2-coreml", nullptr, nullptr, "styletts2"},
};

// Checks the number of rows, not their order; two swapped rows would still compile. It also relies
// on styleTts2 being the last enumerator, with values counting up from 0.
static_assert(std::size(kRows) == Repo::styleTts2 + 1, "one row per repository");

// Removes the text wherever it occurs, not just at the end: "qwen3-asr-0.6b-coreml/f32" becomes
// "qwen3-asr-0.6b/f32". Rows that must keep the suffix locally spell out their folderName.
std::string withoutCoremlSuffix(std::string text) {
    static constexpr std::string_view needle = "-coreml";
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
        text.erase(at, needle.size());
    return text;
}

} // namespace

// Needs the full raw value including the owner prefix, matched exactly and with case; a bare name
// gives no result.
std::optional<Repo> Repo::fromRawValue(std::string_view raw) {
    for (const Repo& repo : allCases())
        if (repo.rawValue() == raw) return repo;
    return std::nullopt;
}

const std::vector<Repo>& Repo::allCases() {
    // Built once, on the first call, and shared by reference afterwards.
    static const std::vector<Repo> cases = [] {
        std::vector<Repo> all;
        // The upper bound is inclusive, so a case placed after styleTts2 would be left out.
        for (int i = 0; i <= styleTts2; ++i) all.emplace_back(static_cast<Case>(i));
        return all;
    }();
    return cases;
}

std::string Repo::rawValue() const { return kOwner + name(); }

// The case value indexes the table without a range check, so it must be a real enumerator.
std::string Repo::name() const { return kRows[value_].name; }

std::string Repo::remotePath() const {
    const RepoRow& row = kRows[value_];
    // The fallback suits only names without a variant part. The rows with a subPath all set
    // remotePath, because a name such as "kokoro-82m-coreml/ANE" is not itself a remote
    // repository.
    return row.remotePath ? std::string(row.remotePath) : kOwner + name();
}

std::optional<std::string> Repo::subPath() const {
    const RepoRow& row = kRows[value_];
    if (!row.subPath) return std::nullopt;
    return std::string(row.subPath);
}

// The result may contain a slash, as in "nemotron-streaming/80ms", and then means nested folders.
std::string Repo::folderName() const {
    const RepoRow& row = kRows[value_];
    return row.folderName ? std::string(row.folderName) : withoutCoremlSuffix(name());
}

} // namespace sonexa
