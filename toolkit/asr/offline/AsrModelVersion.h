#pragma once

#include <cstdint>
#include <string>

#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// The transducer model families the offline recogniser knows.
enum class AsrModelVersion { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

// The case name ("v2", "ctcZhCn", ...), as messages print a version.
std::string toString(AsrModelVersion version);

// Fixed facts of each family. Thread rule: pure functions.
namespace AsrModelVersions {
Repo repo(AsrModelVersion version);
// Recurrent layers of the prediction network: 1 for tdtCtc110m, else 2.
std::int64_t decoderLayers(AsrModelVersion version);
std::int64_t blankId(AsrModelVersion version);
std::int64_t encoderHiddenSize(AsrModelVersion version);
// The front end emits encoder frames itself (no separate encoder): tdtCtc110m only.
bool hasFusedEncoder(AsrModelVersion version);
bool isCtcOnly(AsrModelVersion version);
// File names of the prediction network, the joint and the vocabulary.
std::string decoderFile(AsrModelVersion version);
std::string jointFile(AsrModelVersion version);
std::string vocabularyFile(AsrModelVersion version);
} // namespace AsrModelVersions

} // namespace sonexa
