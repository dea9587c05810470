/*
 * Keeps one speaker's segments in two lists, settled and still changeable, and answers questions
 * about them. A timeline empties and refills the tentative list with each chunk, while the
 * finalized list grows as segments settle. The mutex is not recursive, so methods that hold it
 * work on the fields or through the free helpers and never call another locking method of the same
 * speaker. Nothing here sorts the lists, so the last segment is the one added last, not
 * necessarily the one that ends latest.
 */
#include "toolkit/diarization/streaming/DiarizerSpeaker.h"

#include <algorithm>

namespace sonexa {

namespace {

// Takes a list rather than the speaker, so a method that already holds the lock can use it.
// Overlapping segments are each counted in full.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

// An integer sum, so no rounding builds up over a long list as it can in durationOf.
std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.frameCount();
    return total;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    // Copied out first, because pop_back destroys the element that back() refers to.
    DiarizerSegment last = segments.back();
    segments.pop_back();
    return last;
}

} // namespace

DiarizerSpeaker::DiarizerSpeaker(platform::UUID id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string DiarizerSpeaker::displayName() const {
    std::lock_guard lock(mutex_);
    // Reads the fields directly, since name() and index() would lock the mutex a second time. A
    // name that is present but empty is returned as it is.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard lock(mutex_);
    return index_;
}

void DiarizerSpeaker::setIndex(std::int64_t index) {
    std::lock_guard lock(mutex_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard lock(mutex_);
    return finalizedSegments_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard lock(mutex_);
    return tentativeSegments_;
}

// Takes the list as given: order, slots and isFinalized flags are neither checked nor changed.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard lock(mutex_);
    finalizedSegments_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard lock(mutex_);
    tentativeSegments_ = std::move(segments);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard lock(mutex_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard lock(mutex_);
    return finalizedSegments_.size() + tentativeSegments_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard lock(mutex_);
    return finalizedSegments_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard lock(mutex_);
    return tentativeSegments_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard lock(mutex_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard lock(mutex_);
    // Both lists are read under one lock. Adding the results of two separate calls could miss a
    // segment, or count it twice, if it changed lists in between.
    return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return durationOf(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return durationOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::speechFrameCount() const {
    std::lock_guard lock(mutex_);
    return framesOf(finalizedSegments_) + framesOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::finalizedSpeechFrameCount() const {
    std::lock_guard lock(mutex_);
    return framesOf(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::tentativeSpeechFrameCount() const {
    std::lock_guard lock(mutex_);
    return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::finalizeTentativeSegments(std::int64_t minFrames, bool keepAll) {
    std::lock_guard lock(mutex_);
    // The length test is inclusive: with minFrames 5, a segment of 5 frames moves and one of 4 is
    // dropped. Those that move keep their order and go behind the segments already finalized.
    for (const auto& segment : tentativeSegments_)
        if (keepAll || segment.frameCount() >= minFrames) finalizedSegments_.push_back(segment);
    // Removes the moved and the dropped alike, so a second call adds nothing.
    tentativeSegments_.clear();
}

void DiarizerSpeaker::clearSegments() {
    std::lock_guard lock(mutex_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

void DiarizerSpeaker::clearTentativeSegments(bool keepingCapacity) {
    std::lock_guard lock(mutex_);
    tentativeSegments_.clear();
    // clear() leaves the vector's memory in place, which suits a list refilled with every chunk.
    // shrink_to_fit asks for that memory to be given back, but the library need not comply.
    if (!keepingCapacity) tentativeSegments_.shrink_to_fit();
}

void DiarizerSpeaker::appendTentativeSegment(const DiarizerSegment& segment) {
    std::lock_guard lock(mutex_);
    tentativeSegments_.push_back(segment);
}

// Does not look at the segment's own flag; the timeline sets isFinalized before it calls this for
// a held segment.
void DiarizerSpeaker::appendFinalizedSegment(const DiarizerSegment& segment) {
    std::lock_guard lock(mutex_);
    finalizedSegments_.push_back(segment);
}

void DiarizerSpeaker::appendSegment(const DiarizerSegment& segment) {
    std::lock_guard lock(mutex_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentativeSegment() {
    std::lock_guard lock(mutex_);
    return popBack(tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalizedSegment() {
    std::lock_guard lock(mutex_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastSegment(bool finalized) {
    std::lock_guard lock(mutex_);
    return popBack(finalized ? finalizedSegments_ : tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLatestSegment() {
    std::lock_guard lock(mutex_);
    // The choice of list and the removal share one lock, so no other thread can empty the list
    // between them.
    if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::removeTentativeSegment(const platform::UUID& segmentId) {
    std::lock_guard lock(mutex_);
    // Matches by id, because operator== compares only frames and slot and can hold for two
    // separate segments.
    auto it = std::find_if(tentativeSegments_.begin(), tentativeSegments_.end(),
                           [&](const DiarizerSegment& s) { return s.id == segmentId; });
    if (it == tentativeSegments_.end()) return std::nullopt;
    // Copied before the erase, which moves the later elements down over this place and keeps their
    // order.
    DiarizerSegment removed = *it;
    tentativeSegments_.erase(it);
    return removed;
}

} // namespace sonexa
