/*
 * Keeps a speaker's voice print in step with the segment embeddings behind it, and converts
 * speakers to snapshots and JSON. Adding, removing or merging history entries ends in
 * recalculateMainEmbedding, which rebuilds the print as the normalised mean of the history. The
 * constructors normalise what they are given, so the JSON readers assign stored vectors after
 * construction to keep them unchanged.
 */
#include "toolkit/diarization/Speaker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "platform/dsp/VectorOps.h"

namespace sonexa {

namespace {

Date now() { return std::chrono::system_clock::now(); }

double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// The cast truncates to the clock's own tick, so a stored date can come back slightly different
// from the original.
Date dateFromSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace

RawEmbedding::RawEmbedding(UUID segmentId, std::vector<float> embedding, Date timestamp)
    : segmentId(segmentId), embedding(std::move(embedding)), timestamp(timestamp) {
    // The parameter of the same name has already been moved from, so this-> is needed to reach the
    // member.
    SpeakerMath::normalizeInPlace(this->embedding);
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
                 float duration, std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    // One reading serves both defaults, so a speaker created without dates starts with createdAt
    // equal to updatedAt.
    const Date moment = now();
    this->id = id ? std::move(*id) : UUID::random().uuidString();
    // Must follow the id assignment, because a missing name falls back to the final id, including
    // a freshly generated one.
    this->name = name ? std::move(*name) : this->id;
    this->currentEmbedding = std::move(currentEmbedding);
    SpeakerMath::normalizeInPlace(this->currentEmbedding);
    this->createdAt = createdAt.value_or(moment);
    this->updatedAt = updatedAt.value_or(moment);
}

// The new segment first joins the history, which resets currentEmbedding to the history mean; the
// blend then starts from that mean, not from the earlier print. With history (1, 0), a new (0, 1)
// and alpha 0.9, the mean is (0.707, 0.707), the blend (0.636, 0.736) and the normalised print
// about (0.654, 0.757).
void Speaker::updateMainEmbedding(const std::vector<float>& embedding, float segmentDuration, float alpha,
                                  UUID segmentId) {
    // The negated comparison also rejects NaN, since NaN > 0.01f is false. The limit applies to
    // the squared length, so it corresponds to a length of 0.1.
    if (!(SpeakerMath::sumOfSquares(embedding) > 0.01f)) return;
    std::vector<float> unit = SpeakerMath::normalized(embedding);
    addRawEmbedding(RawEmbedding(segmentId, unit, now()));
    // Vectors of different length can't be blended element by element; duration and updateCount
    // still grow in that case.
    if (currentEmbedding.size() == unit.size()) {
        for (size_t i = 0; i < unit.size(); ++i)
            currentEmbedding[i] = currentEmbedding[i] * alpha + (1 - alpha) * unit[i];
        SpeakerMath::normalizeInPlace(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(RawEmbedding entry) {
    if (!(SpeakerMath::sumOfSquares(entry.embedding) > 0.01f)) return;
    // The history is chronological, so the first entry is the oldest.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(entry));
    recalculateMainEmbedding();
}

// With an empty history the present voice print stays, so removing the last entry does not erase
// it. Otherwise entries (1, 0) and (0, 1) sum to (1, 1), average to (0.5, 0.5) and normalise to
// (0.707, 0.707).
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    const size_t dimension = rawEmbeddings.front().embedding.size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    size_t added = 0;
    for (const RawEmbedding& entry : rawEmbeddings) {
        // The oldest entry sets the dimension and so always passes this test, which keeps the
        // divisor below at 1 or more.
        if (entry.embedding.size() != dimension) continue;
        platform::dsp::vadd(sum.data(), entry.embedding.data(), sum.data(), dimension);
        ++added;
    }
    platform::dsp::vsdiv(sum.data(), static_cast<float>(added), sum.data(), dimension);
    SpeakerMath::normalizeInPlace(sum);
    currentEmbedding = std::move(sum);
    updatedAt = now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // The copy has to come before erase, which invalidates the iterator.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

// Keeps this speaker's id, createdAt and isPermanent; the other speaker is only read. Entries with
// equal timestamps stay in order, this speaker's before the other's. Histories of 40 and 30
// entries make 70, of which the first 20 are dropped.
void Speaker::merge(const Speaker& other, const std::optional<std::string>& newName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // Oldest first, so that the cap (here and in addRawEmbedding) always drops the oldest entries.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    if (combined.size() > maxRawEmbeddings)
        combined.erase(combined.begin(), combined.end() - static_cast<std::ptrdiff_t>(maxRawEmbeddings));
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (newName) name = *newName;
    recalculateMainEmbedding();
    // Set here as well because recalculateMainEmbedding returns before touching the date when the
    // history is empty.
    updatedAt = now();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : name(speaker.name), duration(speaker.duration), mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt), updatedAt(speaker.updatedAt) {
    if (const auto number = SpeakerMath::numericId(speaker.id)) {
        id = *number;
    } else {
        const auto hash = static_cast<std::uint64_t>(std::hash<std::string>{}(speaker.id));
        // Clearing the top bit keeps the id non-negative after the cast. std::hash promises equal
        // results only within one run of the program, so this fallback id should not be relied on
        // across runs.
        id = static_cast<std::int64_t>(hash & 0x7FFFFFFFFFFFFFFFull);
    }
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt), updatedAt(updatedAt) {}

std::string SendableSpeaker::displayName() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

void to_json(nlohmann::json& json, const RawEmbedding& entry) {
    json = nlohmann::json::object();
    json["segmentId"] = entry.segmentId.uuidString();
    json["embedding"] = entry.embedding;
    json["timestamp"] = secondsSince1970(entry.timestamp);
}

// A missing key or wrong type raises a nlohmann exception through at() and get(), while a
// malformed UUID raises std::invalid_argument; callers need to expect both.
RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json) {
    const auto segmentId = UUID::fromString(json.at("segmentId").get<std::string>());
    if (!segmentId) throw std::invalid_argument("segmentId is not a UUID");
    RawEmbedding entry(*segmentId, {}, dateFromSeconds(json.at("timestamp").get<double>()));
    entry.embedding = json.at("embedding").get<std::vector<float>>(); // as stored, not normalised again
    return entry;
}

void to_json(nlohmann::json& json, const Speaker& speaker) {
    json = nlohmann::json::object();
    json["id"] = speaker.id;
    json["name"] = speaker.name;
    json["currentEmbedding"] = speaker.currentEmbedding;
    json["duration"] = speaker.duration;
    json["createdAt"] = secondsSince1970(speaker.createdAt);
    json["updatedAt"] = secondsSince1970(speaker.updatedAt);
    json["updateCount"] = speaker.updateCount;
    json["rawEmbeddings"] = speaker.rawEmbeddings;
    json["isPermanent"] = speaker.isPermanent;
}

Speaker speakerFromJson(const nlohmann::json& json) {
    Speaker speaker(json.at("id").get<std::string>(), json.at("name").get<std::string>(), {},
                    json.at("duration").get<float>(), dateFromSeconds(json.at("createdAt").get<double>()),
                    dateFromSeconds(json.at("updatedAt").get<double>()), json.at("isPermanent").get<bool>());
    // Assigned after construction because the constructor would normalise it.
    speaker.currentEmbedding = json.at("currentEmbedding").get<std::vector<float>>();
    speaker.updateCount = json.at("updateCount").get<std::int64_t>();
    std::vector<RawEmbedding> history;
    for (const auto& entry : json.at("rawEmbeddings")) history.push_back(rawEmbeddingFromJson(entry));
    // The history bypasses addRawEmbedding, which would recompute the voice print and overwrite
    // the stored updatedAt.
    speaker.rawEmbeddings = std::move(history);
    return speaker;
}

} // namespace sonexa
