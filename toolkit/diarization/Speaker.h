#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "toolkit/diarization/SpeakerMath.h"
#include "toolkit/diarization/UUID.h"

namespace sonexa {

// One segment's embedding in a speaker's history; unit-normalised on construction.
struct RawEmbedding {
    UUID segmentId;
    std::vector<float> embedding;
    Date timestamp;

    RawEmbedding(UUID segmentId, std::vector<float> embedding, Date timestamp);
};

// What the speaker database does with a known speaker whose id is already stored.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct SendableSpeaker;

// One voice in the speaker database: a unit-length voice print recomputed from a bounded,
// chronological history of segment embeddings. Equality and hashing look at the id only.
// Thread rule: a plain value; the speaker database serialises access to stored records.
struct Speaker {
    static constexpr size_t maxRawEmbeddings = 50;

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    Date createdAt;
    Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Without an id a fresh UUID text is used, without a name the id; the embedding is normalised.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
            float duration, std::optional<Date> createdAt = std::nullopt, std::optional<Date> updatedAt = std::nullopt,
            bool isPermanent = false);

    // Records the segment in the history and blends it into the voice print with weight 1 - alpha.
    // An embedding of sum of squares at most 0.01 (or NaN) changes nothing.
    void updateMainEmbedding(const std::vector<float>& embedding, float segmentDuration, float alpha, UUID segmentId);
    // Appends (evicting the oldest entry at the cap) and recomputes the voice print.
    void addRawEmbedding(RawEmbedding entry);
    void recalculateMainEmbedding();
    std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
    // Takes over the other's history (kept chronological, the 50 newest), duration and update count.
    void merge(const Speaker& other, const std::optional<std::string>& newName = std::nullopt);
    SendableSpeaker toSendable() const;

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id == b.id; }
};

// An immutable snapshot of a speaker with a numeric id. Equal when id and name are equal.
struct SendableSpeaker {
    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    Date createdAt;
    Date updatedAt;

    explicit SendableSpeaker(const Speaker& speaker);
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    Date createdAt, Date updatedAt);

    // The name, or "Speaker #<id>" when the name is empty.
    std::string displayName() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

// Coding with the field names as keys; every key is required and values are taken as stored.
// Dates are seconds since 1970 as a number, UUIDs their text form.
void to_json(nlohmann::json& json, const RawEmbedding& entry);
void to_json(nlohmann::json& json, const Speaker& speaker);
Speaker speakerFromJson(const nlohmann::json& json);
RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json);

} // namespace sonexa

template <>
struct std::hash<sonexa::Speaker> {
    std::size_t operator()(const sonexa::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id);
    }
};

template <>
struct std::hash<sonexa::SendableSpeaker> {
    std::size_t operator()(const sonexa::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
