#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/asr/streaming/StreamingAsrManager.h"
#include "toolkit/asr/streaming/StreamingEouAsrManager.h"
#include "toolkit/asr/streaming/StreamingNemotronAsrManager.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// The catalogue of streaming recognition models, and the factory of their engines.
// Thread rule: plain values and pure functions.
enum class StreamingModelVariant { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

namespace StreamingModelVariants {

enum class EngineFamily { parakeetEou, nemotron };

const std::vector<StreamingModelVariant>& allCases();
// "parakeet-eou-160ms", ..., "nemotron-1120ms"; exact match only.
std::string rawValue(StreamingModelVariant variant);
std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
// "parakeet-eou", "nemotron".
std::string rawValue(EngineFamily family);
std::string displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
EngineFamily engineFamily(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);

// A new engine, models not loaded: end-of-utterance variants with their chunk size, a debounce of
// 1280 ms and no debug features; Nemotron variants requesting their chunk size.
std::shared_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt);

} // namespace StreamingModelVariants

} // namespace sonexa
