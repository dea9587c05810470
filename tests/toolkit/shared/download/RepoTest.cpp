/*
 * Holds the identity of every model repository in one table and checks the Repo accessors and the
 * raw value lookup against it. Each row ties a case to its raw value, remote path, optional sub
 * path and local folder. The first test walks the table and Repo::allCases() in step, so both must
 * list the same repositories in the same order. The other tests cover uniqueness, hashing and
 * inputs that the lookup must refuse.
 */
#include <set>

#include <gtest/gtest.h>

#include "toolkit/shared/download/Repo.h"

using sonexa::Repo;

namespace {

// These strings are written out in full instead of being derived from one another, because the
// rules have exceptions that a computed expectation would hide.
struct Row {
    Repo repo;
    // Identifies the case, and is also the input that fromRawValue must map back to it.
    const char* raw;
    // Several cases can share one remote path; the three parakeetEou rows differ in their sub path
    // and folder alone.
    const char* remote;
    const char* sub; // nullptr: none
    // Does not follow from the raw value by one rule: "silero-vad" drops the "-coreml" ending,
    // while "parakeet-ctc-110m-coreml" keeps it.
    const char* folder;
};

// A new repository needs its row at the same position as in allCases(). Note that the raw suffix
// and the sub path can differ: nemotronStreaming560 ends in "560ms" but its sub path is
// "nemotron_coreml_560ms".
const Row kRows[] = {
    {Repo::vad, "Tidewell/silero-vad-coreml", "Tidewell/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "Tidewell/parakeet-tdt-0.6b-v3-coreml", "Tidewell/parakeet-tdt-0.6b-v3-coreml", nullptr,
     "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "Tidewell/parakeet-tdt-0.6b-v2-coreml", "Tidewell/parakeet-tdt-0.6b-v2-coreml", nullptr,
     "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "Tidewell/parakeet-ctc-110m-coreml", "Tidewell/parakeet-ctc-110m-coreml", nullptr,
     "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Tidewell/parakeet-ctc-0.6b-coreml", "Tidewell/parakeet-ctc-0.6b-coreml", nullptr,
     "parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "Tidewell/parakeet-ctc-0.6b-zh-cn-coreml", "Tidewell/parakeet-ctc-0.6b-zh-cn-coreml",
     nullptr, "parakeet-ctc-zh-cn"},
    {Repo::parakeetJa, "Tidewell/parakeet-0.6b-ja-coreml", "Tidewell/parakeet-0.6b-ja-coreml", nullptr,
     "parakeet-ja"},
    {Repo::parakeetEou160, "Tidewell/parakeet-realtime-eou-120m-coreml/160ms",
     "Tidewell/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Tidewell/parakeet-realtime-eou-120m-coreml/320ms",
     "Tidewell/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "Tidewell/parakeet-realtime-eou-120m-coreml/1280ms",
     "Tidewell/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming1120, "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Tidewell/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Tidewell/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::nemotronStreaming160, "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/160ms",
     "Tidewell/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
    {Repo::nemotronStreaming80, "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/80ms",
     "Tidewell/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    {Repo::diarizer, "Tidewell/speaker-diarization-coreml", "Tidewell/speaker-diarization-coreml", nullptr,
     "speaker-diarization"},
    {Repo::kokoro, "Tidewell/kokoro-82m-coreml", "Tidewell/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "Tidewell/kokoro-82m-coreml/ANE", "Tidewell/kokoro-82m-coreml", "ANE",
     "kokoro-82m-coreml/ANE"},
    {Repo::sortformer, "Tidewell/diar-streaming-sortformer-coreml", "Tidewell/diar-streaming-sortformer-coreml",
     nullptr, "sortformer"},
    {Repo::lseend, "Tidewell/ls-eend-coreml", "Tidewell/ls-eend-coreml", nullptr, "ls-eend"},
    {Repo::pocketTts, "Tidewell/pocket-tts-coreml", "Tidewell/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::qwen3Asr, "Tidewell/qwen3-asr-0.6b-coreml/f32", "Tidewell/qwen3-asr-0.6b-coreml", "f32",
     "qwen3-asr-0.6b/f32"},
    {Repo::qwen3AsrInt8, "Tidewell/qwen3-asr-0.6b-coreml/int8", "Tidewell/qwen3-asr-0.6b-coreml", "int8",
     "qwen3-asr-0.6b/int8"},
    {Repo::multilingualG2p, "Tidewell/charsiu-g2p-byt5-coreml", "Tidewell/charsiu-g2p-byt5-coreml", nullptr,
     "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "Tidewell/parakeet-tdt-ctc-110m-coreml", "Tidewell/parakeet-tdt-ctc-110m-coreml",
     nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cosyvoice3, "Tidewell/CosyVoice3-0.5B-coreml", "Tidewell/CosyVoice3-0.5B-coreml", nullptr, "cosyvoice3"},
    {Repo::cohereTranscribeCoreml, "Tidewell/cohere-transcribe-03-2026-coreml/q8",
     "Tidewell/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::magpieTts, "Tidewell/magpie-tts-multilingual-357m-coreml", "Tidewell/magpie-tts-multilingual-357m-coreml",
     nullptr, "magpie-tts"},
    {Repo::styleTts2, "Tidewell/StyleTTS-2-coreml", "Tidewell/StyleTTS-2-coreml", nullptr, "styletts2"},
};

} // namespace

TEST(RepoTest, EveryCaseMatchesItsRow) {
    // Must be fatal, since the loop indexes both lists with the same i.
    ASSERT_EQ(Repo::allCases().size(), std::size(kRows));
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(Repo::allCases()[i], row.repo);
        EXPECT_EQ(row.repo.rawValue(), row.raw);
        // The name is the raw value without the owner prefix, and it keeps any suffix, as in
        // "kokoro-82m-coreml/ANE".
        EXPECT_EQ("Tidewell/" + row.repo.name(), row.raw);
        EXPECT_EQ(row.repo.remotePath(), row.remote);
        // A null pointer must not reach the std::string constructor, so it is turned into an empty
        // optional first.
        EXPECT_EQ(row.repo.subPath(), row.sub ? std::optional<std::string>(row.sub) : std::nullopt);
        EXPECT_EQ(row.repo.folderName(), row.folder);
        // Closes the round trip from case to raw value and back.
        EXPECT_EQ(Repo::fromRawValue(row.raw), row.repo);
    }
}

TEST(RepoTest, RawValuesAreDistinctAndHashByRawValue) {
    std::set<std::string> raws;
    for (Repo repo : Repo::allCases()) raws.insert(repo.rawValue());
    // A set drops duplicates, so two cases with the same raw value would leave fewer than 28.
    // Adding a repository means raising this number along with the table.
    EXPECT_EQ(raws.size(), 28u);
    // Equal hashes show that the hash depends on the raw value text and nothing else.
    EXPECT_EQ(std::hash<Repo>{}(Repo::kokoro), std::hash<std::string>{}("Tidewell/kokoro-82m-coreml"));
    // Both share a remote path, so equality has to look beyond it.
    EXPECT_NE(Repo(Repo::kokoro), Repo(Repo::kokoroAne));
}

TEST(RepoTest, FromRawValueIsExact) {
    // The near misses are a capital letter, a missing owner prefix, a trailing slash, the empty
    // string, and a sub path used where the raw suffix "80ms" belongs.
    const char* misses[] = {"Tidewell/Kokoro-82m-coreml", "kokoro-82m-coreml", "Tidewell/kokoro-82m-coreml/", "",
                            "Tidewell/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_80ms"};
    for (const char* text : misses) EXPECT_FALSE(Repo::fromRawValue(text)) << text;
    // The suffix is part of the match: with "/ANE" the text selects kokoroAne and not kokoro.
    EXPECT_EQ(Repo::fromRawValue("Tidewell/kokoro-82m-coreml/ANE"), Repo::kokoroAne);
}
