/*
 * Builds the inputs that several Kokoro tests share and reads model output back. The JSON builders
 * return text, and fillRepository writes it beside copies of the generated models to form a
 * download source. The vocabulary takes its ids from the order of symbols(), so tests with fixed
 * ids depend on that list. toneOf goes the other way and tells from audio which tone a model
 * produced.
 */
#pragma once

// Small files for the Kokoro tests: an IPA vocabulary, a lexicon with stems the suffix rules build on,
// voice files and the repository "Tidewell/kokoro-82m-coreml" as the fake hub serves it.

#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace kokorotest {

namespace fs = std::filesystem;

// What the operation throws, or "" when it does not.
inline std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

inline const fs::path kModels = testsupport::testModelsDir() / "kokoro";
inline const fs::path kFoundationModels = testsupport::testModelsDir() / "tts-foundation";

// Order and uniqueness matter: ə stands at index 29 and so has id 30, which a test expects. Add
// new symbols at the end, and not twice, or the vocabulary gets fewer entries than this list.
inline const std::vector<std::string>& symbols() {
    static const std::vector<std::string> list = {
        " ", ",", ".", "!", "?", "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "r",
        "s", "t", "u", "v", "w", "z", "æ", "ɑ", "ɔ", "ə", "ɛ", "ɪ", "ʊ", "ʌ", "ɹ", "ɾ", "ɡ", "ŋ", "ʃ", "θ", "ᵻ", "ʤ", "ʧ"};
    return list;
}

// Symbol i has id i + 1.
inline std::string vocabularyJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t i = 0; i < symbols().size(); ++i) vocab[symbols()[i]] = static_cast<int>(i + 1);
    return nlohmann::json{{"vocab", vocab}}.dump();
}

inline std::string lexiconJson() {
    // ð in "the" and ɜ in "world" are not in symbols(), so do not count on each token here having
    // an id.
    nlohmann::json lower = {{"cat", {"k", "æ", "t"}},  {"dog", {"d", "ɔ", "ɡ"}},     {"bus", {"b", "ʌ", "s"}},
                            {"fox", {"f", "ɑ", "k", "s"}}, {"run", {"ɹ", "ʌ", "n"}}, {"the", {"ð", "ə"}},
                            {"hello", {"h", "ə", "l", "o", "ʊ"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}};
    // Keep at least one entry: while this map is empty, the lexicon cache reads its file again on
    // every call.
    nlohmann::json caseSensitive = {{"NASA", {"n", "æ", "s", "ə"}}};
    return nlohmann::json{{"lower", lower}, {"caseSensitive", caseSensitive}}.dump();
}

// A plain list of `width` values whose first value is `level`.
inline std::string voiceJson(float level, std::size_t width = 256) {
    std::vector<float> values(width, 0.01f);
    // Only the first value tells voices apart. This write needs a width of at least 1.
    values[0] = level;
    return nlohmann::json(values).dump();
}

inline void fillRepository(const fs::path& repository) {
    // Also creates the repository folder itself, which the copies below need. They do not
    // overwrite files, so the target must be new.
    fs::create_directories(repository / "voices");
    for (const char* name : {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"})
        fs::copy(kModels / name, repository / name, fs::copy_options::recursive);
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
                             "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
        fs::copy(kFoundationModels / name, repository / name, fs::copy_options::recursive);
    testsupport::writeFile(repository / "vocab_index.json", vocabularyJson());
    testsupport::writeFile(repository / "us_lexicon_cache.json", lexiconJson());
    for (const char* voice : {"af_heart", "af_bella", "af_alloy", "bm_lewis"})
        testsupport::writeFile(repository / "voices" / (std::string(voice) + ".json"), voiceJson(0.5f));
}

// The tone index (id mod 32) a generated model speaks in a 1200-sample block.
inline int toneOf(const float* block) {
    // Built once, on first use: sine at 2k and cosine at 2k + 1 for 150 + 25k Hz, which is 150 to
    // 925 Hz over 50 ms.
    static const std::vector<std::vector<float>> tables = [] {
        std::vector<std::vector<float>> t(64, std::vector<float>(1200));
        for (int k = 0; k < 32; ++k)
            for (int i = 0; i < 1200; ++i) {
                const double phase = 2 * M_PI * (150.0 + 25.0 * k) * i / 24000.0;
                t[2 * k][i] = static_cast<float>(std::sin(phase));
                t[2 * k + 1][i] = static_cast<float>(std::cos(phase));
            }
        return t;
    }();
    int best = 0;
    double bestScore = -1;
    for (int k = 0; k < 32; ++k) {
        double sine = 0, cosine = 0;
        for (int i = 0; i < 1200; ++i) {
            sine += block[i] * tables[2 * k][i];
            cosine += block[i] * tables[2 * k + 1][i];
        }
        // Adding both squares keeps the score nearly independent of where in its cycle the tone
        // starts. The strict comparison keeps the lower index on a tie, so a silent block gives 0,
        // just like tone 0.
        if (sine * sine + cosine * cosine > bestScore) bestScore = sine * sine + cosine * cosine, best = k;
    }
    return best;
}

} // namespace kokorotest
