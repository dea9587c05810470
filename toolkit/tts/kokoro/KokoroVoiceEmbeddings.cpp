/*
 * Finds the style vector for a voice and a phoneme count, and checks its length before handing it
 * out. loadVoiceEmbedding drives the work: resolveVoiceVector gets the parsed JSON through
 * loadVoicePayload, picks a list with parseVoiceEmbedding, and is run a second time for the
 * fallback voice if the first gives nothing. Two process-wide caches hold parsed files by path and
 * chosen vectors by path and count. Errors while loading a file become a warning and an absent
 * vector inside resolveVoiceVector, so they reach the caller as modelNotFound only after the
 * fallback has failed too.
 */
#include "toolkit/tts/kokoro/KokoroVoiceEmbeddings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"

namespace sonexa::KokoroSynthesizer {

namespace {

constexpr const char* kFallbackVoice = "af_heart";

// Keyed by the file a payload was read from (not by the voice's name), so a voice of another folder
// or working directory is read from there.
struct VoiceCaches {
    // Guards both maps and is not recursive, so no function that takes it may be called while it
    // is held.
    std::mutex lock;
    std::unordered_map<std::string, VoiceEmbeddingPayload> payloads;
    std::map<std::pair<std::string, std::int64_t>, std::vector<float>> vectors;
};

// The file a voice is read from: the first candidate that exists; the last when none does.
std::filesystem::path sourceOf(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates)
        if (std::filesystem::exists(candidate)) return candidate;
    return candidates.empty() ? std::filesystem::path() : candidates.back();
}

std::filesystem::path currentVoicesFolder() {
    return TtsResourceDownloader::cacheDirectory() / "Models" / "kokoro" / "voices";
}

// One instance for the process, built on first use. Nothing erases entries, so a file changed on
// disk after being read keeps its old content here.
VoiceCaches& caches() {
    static VoiceCaches instance;
    return instance;
}

// A decimal integer key: optional sign, then digits only.
std::optional<std::int64_t> integerKey(const std::string& key) {
    // The explicit scan is needed because stoll alone would accept leading spaces and stop at
    // trailing text, reading "12a" as 12. A lone sign or an empty key leaves no digits and is
    // refused.
    std::size_t start = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    if (start == key.size()) return std::nullopt;
    for (std::size_t i = start; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    // Digits alone can still overflow: "9223372036854775808" makes stoll throw, and the key is
    // then treated as not numeric.
    try {
        return std::stoll(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

} // namespace

// One element that is not a number rejects the whole list. An empty array gives an empty vector,
// not an absent one, so it counts as found and is left for the length check in loadVoiceEmbedding.
std::optional<std::vector<float>> floatVector(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<float> vector;
    vector.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number()) return std::nullopt;
        vector.push_back(static_cast<float>(element.get<double>()));
    }
    return vector;
}

// Tries the accepted layouts from most to least specific and returns the first list that converts.
// A key whose value is not a number list does not end the search; the next layout is tried.
std::optional<std::vector<float>> parseVoiceEmbedding(const nlohmann::json& value, const std::string& voice,
                                                      std::int64_t phonemeCount) {
    if (auto whole = floatVector(value)) return whole;
    if (!value.is_object()) return std::nullopt;
    if (auto found = value.find("embedding"); found != value.end())
        if (auto vector = floatVector(*found)) return vector;
    if (auto found = value.find(voice); found != value.end())
        if (auto vector = floatVector(*found)) return vector;
    std::vector<std::pair<std::int64_t, std::vector<float>>> counted;
    for (const auto& item : value.items())
        if (const auto key = integerKey(item.key()))
            if (auto vector = floatVector(item.value())) counted.emplace_back(*key, std::move(*vector));
    // Sorting by number is needed because the object iterates in text order, where "100" comes
    // before "20". Keys such as "5" and "05" are the same number and keep their text order.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, vector] : counted)
        if (key == phonemeCount) return vector;
    // Scanning from the top finds the largest key not above the count: with keys 10, 20 and 100, a
    // count of 25 takes 20.
    for (auto it = counted.rbegin(); it != counted.rend(); ++it)
        if (it->first <= phonemeCount) return it->second;
    // Also reached when every numeric key is above the count. The first list in text order of the
    // keys wins, so keys 10, 20 and 100 with a count of 5 give 10.
    for (const auto& item : value.items())
        if (auto vector = floatVector(item.value())) return vector;
    return std::nullopt;
}

// The order is the precedence, since callers take the first file that exists. The list is never
// empty, which resolveVoiceVector relies on when it takes the front element.
std::vector<std::filesystem::path> voiceCandidateURLs(const std::string& voice, const std::filesystem::path& cwd,
                                                      const std::filesystem::path& voicesFolder) {
    const std::string file = voice + ".json";
    return {cwd / "voices" / file, cwd / file, voicesFolder / file};
}

// Builds the same path strings that loadVoicePayload uses as cache keys; a different spelling of a
// path would miss the entry.
bool isVoicePayloadCached(const std::string& voice) {
    const auto source = sourceOf(voiceCandidateURLs(voice, std::filesystem::current_path(), currentVoicesFolder()));
    std::lock_guard lock(caches().lock);
    return caches().payloads.count(source.string()) > 0;
}

// The lock is released between the lookup and the read, so two threads may both read a file on
// first use; the later one overwrites the entry. A copy is returned, so callers hold no reference
// into the shared map.
VoiceEmbeddingPayload loadVoicePayload(const std::string& voice, const std::vector<std::filesystem::path>& candidates) {
    {
        std::lock_guard lock(caches().lock);
        if (auto found = caches().payloads.find(sourceOf(candidates).string()); found != caches().payloads.end())
            return found->second;
    }
    for (const auto& candidate : candidates) {
        if (!std::filesystem::exists(candidate)) continue;
        std::ifstream in(candidate, std::ios::binary);
        // The first existing candidate decides: if it cannot be opened or parsed, this throws
        // instead of moving on to the next path.
        if (!in) throw std::runtime_error("The file “" + candidate.filename().string() + "” couldn’t be opened.");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        nlohmann::json json;
        try {
            json = nlohmann::json::parse(buffer.str());
        } catch (const nlohmann::json::exception&) {
            throw std::runtime_error("The data couldn’t be read because it isn’t in the correct format.");
        }
        if (!json.is_array() && !json.is_object())
            throw std::runtime_error("The data couldn’t be read because it isn’t in the correct format.");
        VoiceEmbeddingPayload payload{candidate, std::move(json)};
        std::lock_guard lock(caches().lock);
        caches().payloads[candidate.string()] = payload;
        return payload;
    }
    std::vector<std::string> paths;
    for (const auto& candidate : candidates) paths.push_back(candidate.string());
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + joined(paths, ", "));
}

ResolvedVoiceVector resolveVoiceVector(const std::string& voice, const std::filesystem::path& cwd,
                                       const std::filesystem::path& voicesFolder, std::int64_t phonemeCount) {
    const auto candidates = voiceCandidateURLs(voice, cwd, voicesFolder);
    VoiceEmbeddingPayload payload;
    try {
        payload = loadVoicePayload(voice, candidates);
    } catch (const std::exception& error) {
        logger().warning("Failed to load voice embedding for " + voice + ": " + error.what());
        return {std::nullopt, false, candidates.front()};
    }
    // The count is part of the key because one file can give different lists for different counts.
    const std::pair<std::string, std::int64_t> key{payload.sourceURL.string(), phonemeCount};
    {
        std::lock_guard lock(caches().lock);
        if (auto found = caches().vectors.find(key); found != caches().vectors.end())
            return {found->second, true, payload.sourceURL};
    }
    auto vector = parseVoiceEmbedding(payload.json, voice, phonemeCount);
    // Only successes are cached, so a payload without a usable list is searched again, with a new
    // warning, on each call.
    if (vector) {
        std::lock_guard lock(caches().lock);
        caches().vectors[key] = *vector;
    } else {
        logger().warning("Voice embedding payload lacked usable vector for " + voice + " at " +
                         payload.sourceURL.string());
    }
    return {std::move(vector), false, payload.sourceURL};
}

VoiceEmbeddingData loadVoiceEmbedding(const std::string& voice, std::int64_t phonemeCount,
                                      std::int64_t expectedLength) {
    // Has to run before any path is built, because the id becomes part of a file name.
    TtsResourceDownloader::requireValidVoiceId(voice);
    const auto voicesFolder = currentVoicesFolder();
    std::filesystem::create_directories(voicesFolder);
    const auto cwd = std::filesystem::current_path();
    std::vector<std::string> attempted{voice};
    std::string used = voice;
    // Must be asked before resolving, which fills the cache; asked afterwards, a first load would
    // be logged as a reuse.
    bool payloadWasCached = isVoicePayloadCached(voice);
    auto resolved = resolveVoiceVector(voice, cwd, voicesFolder, phonemeCount);
    // The fallback covers a missing or unusable file, not a wrong length: a voice that gives 200
    // values where 256 are expected throws below without trying the fallback.
    if (!resolved.vector && voice != kFallbackVoice) {
        logger().warning("Voice embedding for " + voice + " not found; falling back to " + kFallbackVoice);
        attempted.push_back(kFallbackVoice);
        used = kFallbackVoice;
        payloadWasCached = isVoicePayloadCached(kFallbackVoice);
        resolved = resolveVoiceVector(kFallbackVoice, cwd, voicesFolder, phonemeCount);
    }
    if (!resolved.vector)
        throw TTSError::modelNotFound("Voice embedding unavailable for " + joined(attempted, ", ") + "; checked " +
                                      resolved.location.string());
    const auto& vector = *resolved.vector;
    if (static_cast<std::int64_t>(vector.size()) != expectedLength)
        throw TTSError::modelNotFound("Voice embedding for " + used + " has unexpected length (expected " +
                                      std::to_string(expectedLength) + ", got " + std::to_string(vector.size()) + ")");
    // The norm is reported and returned, but the vector itself is not scaled. For {3, 4} the sum
    // is 25 and the log shows 5.000.
    float sumOfSquares = 0;
    for (const float value : vector) sumOfSquares += value * value;
    const double norm = std::sqrt(static_cast<double>(sumOfSquares));
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", norm);
    const std::string fields = used + ", dim=" + std::to_string(vector.size()) + ", l2norm=" + text;
    if (resolved.fromCache || payloadWasCached)
        logger().debug("Reusing cached voice embedding: " + fields);
    else
        logger().info("Loaded voice embedding: " + fields);
    return {used, vector, static_cast<float>(norm)};
}

// Entries with 12, 30 and 12 input ids cause two loads, stored under 12 and 30. No entries give an
// empty map, and one failed load throws away the whole result.
std::map<std::int64_t, VoiceEmbeddingData> loadVoiceEmbeddings(const std::string& voice,
                                                               const std::vector<ChunkEntry>& entries,
                                                               std::int64_t expectedLength) {
    std::set<std::int64_t> lengths;
    for (const auto& entry : entries) lengths.insert(static_cast<std::int64_t>(entry.inputIds.size()));
    std::map<std::int64_t, VoiceEmbeddingData> vectors;
    for (const auto length : lengths) vectors.emplace(length, loadVoiceEmbedding(voice, length, expectedLength));
    return vectors;
}

} // namespace sonexa::KokoroSynthesizer
