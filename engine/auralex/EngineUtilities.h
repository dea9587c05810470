#pragma once

#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionSegment.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace auralex {

// The results of one input of a batch transcription, or the error that ended it.
using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;
using TranscriptionItemResult = std::variant<TranscriptionResults, std::exception_ptr>;

// Per input, in input order: the results, or absent where that input failed.
std::vector<std::optional<TranscriptionResults>> optionalResults(const std::vector<TranscriptionItemResult>& results);

// Whether a segment of the list starts exactly where `segment` starts.
bool containsSegmentWithSameStart(const TranscriptionSegment& segment, const std::vector<TranscriptionSegment>& segments);

// The text without the special-token delimiters '<', '|' and '>' at either end.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Lower case, "-" as a blank, no punctuation, single blanks, trimmed.
std::string normalizedForComparison(const std::string& text);

// The model file of `name` in `folder` (compiled form unless only the package exists).
std::filesystem::path modelURL(const std::filesystem::path& folder, const std::string& name);

// The path with a leading "~" expanded, made absolute against the current directory.
std::string resolveAbsolutePath(const std::string& path);

} // namespace auralex
