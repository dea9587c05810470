/*
 * Small helpers for the engine: one reduces batch outcomes to optional results, one searches
 * segments by start time, and the rest forward to the shared text, model and path utilities so
 * that engine code can reach them in one place.
 */
#include "engine/auralex/EngineUtilities.h"

#include "engine/core/Constants.h"
#include "engine/decoding/TranscriptionUtilities.h"
#include "engine/support/ModelUtilities.h"
#include "engine/support/TextUtilities.h"

#include <algorithm>

namespace auralex {

std::vector<std::optional<TranscriptionResults>> optionalResults(const std::vector<TranscriptionItemResult>& results) {
    std::vector<std::optional<TranscriptionResults>> optional;
    optional.reserve(results.size());
    for (const auto& result : results) {
        // Failed inputs keep their place as an empty optional, so indexes still match the inputs.
        // Success with an empty result list stays distinct from failure.
        if (const auto* success = std::get_if<TranscriptionResults>(&result)) optional.emplace_back(*success);
        else optional.emplace_back(std::nullopt);
    }
    return optional;
}

bool containsSegmentWithSameStart(const TranscriptionSegment& segment, const std::vector<TranscriptionSegment>& segments) {
    // The start times are compared exactly, without tolerance; an empty list gives false.
    return std::any_of(segments.begin(), segments.end(),
                       [&](const TranscriptionSegment& other) { return other.start == segment.start; });
}

std::string trimmingSpecialTokenCharacters(std::string_view text) { return Constants::trimmingSpecialTokenDelimiters(text); }

std::string normalizedForComparison(const std::string& text) { return TranscriptionUtilities::normalizedForComparison(text); }

std::filesystem::path modelURL(const std::filesystem::path& folder, const std::string& name) {
    return vantor::ModelUtilities::modelURL(folder, name);
}

std::string resolveAbsolutePath(const std::string& path) { return vantor::resolveAbsolutePath(path); }

} // namespace auralex
