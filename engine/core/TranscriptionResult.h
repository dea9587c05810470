#pragma once

#include "engine/core/JSONForm.h"
#include "engine/core/TranscriptionResultStruct.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/TranscriptionTimings.h"
#include "engine/support/PropertyLock.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace auralex {

// One transcription of one audio input, shared between parallel tasks.
// Thread rule: any thread may read or replace any field; each field has its own lock, so a
// reader may see a new `segments` with an old `text`. An in-place change holds the field's
// lock for the whole change.
class TranscriptionResult {
public:
    TranscriptionResult(std::string text = {}, std::vector<TranscriptionSegment> segments = {}, std::string language = {},
                        TranscriptionTimings timings = {}, std::optional<float> seekTime = std::nullopt);
    explicit TranscriptionResult(const TranscriptionResultStruct& plain);

    std::string text() const { return text_.wrappedValue(); }
    void setText(std::string value) { text_.setWrappedValue(std::move(value)); }
    template <typename Change>
    void modifyText(Change&& change) { text_.modify(std::forward<Change>(change)); }

    std::vector<TranscriptionSegment> segments() const { return segments_.wrappedValue(); }
    void setSegments(std::vector<TranscriptionSegment> value) { segments_.setWrappedValue(std::move(value)); }
    template <typename Change>
    void modifySegments(Change&& change) { segments_.modify(std::forward<Change>(change)); }

    std::string language() const { return language_.wrappedValue(); }
    void setLanguage(std::string value) { language_.setWrappedValue(std::move(value)); }
    template <typename Change>
    void modifyLanguage(Change&& change) { language_.modify(std::forward<Change>(change)); }

    TranscriptionTimings timings() const { return timings_.wrappedValue(); }
    void setTimings(TranscriptionTimings value) { timings_.setWrappedValue(std::move(value)); }
    template <typename Change>
    void modifyTimings(Change&& change) { timings_.modify(std::forward<Change>(change)); }

    std::optional<float> seekTime() const { return seekTime_.wrappedValue(); }
    void setSeekTime(std::optional<float> value) { seekTime_.setWrappedValue(value); }
    template <typename Change>
    void modifySeekTime(Change&& change) { seekTime_.modify(std::forward<Change>(change)); }

    // The words of all segments in segment order; segments without words add nothing.
    std::vector<WordTiming> allWords() const;
    TranscriptionResultStruct toStruct() const;

    // One debug line per segment: "[Segment i] [start --> end] text".
    void logSegments() const;
    // The timings report, logged as one info message.
    void logTimings() const;
    // The text logTimings writes.
    std::string timingsReport() const;

private:
    vantor::PropertyLock<std::string> text_;
    vantor::PropertyLock<std::vector<TranscriptionSegment>> segments_;
    vantor::PropertyLock<std::string> language_;
    vantor::PropertyLock<TranscriptionTimings> timings_;
    vantor::PropertyLock<std::optional<float>> seekTime_;
};

// All five keys; "seekTime" is written as null when absent. Decoding requires all five.
AURALEX_JSON_FORM(TranscriptionResult)

} // namespace auralex
