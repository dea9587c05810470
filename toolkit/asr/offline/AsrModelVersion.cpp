/*
 * Answers which repository, decoder depth, blank id, encoder width and file names belong to a
 * model family. The functions are plain lookups on the enum value with no shared state, so they
 * can be called in any order. A value outside the enumerators does not throw: it gets a fallback,
 * which for repo() and blankId() is the v3 answer.
 */
#include "toolkit/asr/offline/AsrModelVersion.h"

#include "toolkit/shared/download/ModelNames.h"

namespace sonexa {

std::string toString(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::ctcZhCn: return "ctcZhCn";
    case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "unknown";
}

namespace AsrModelVersions {

Repo repo(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::ctcZhCn: return Repo::parakeetCtcZhCn;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

std::int64_t decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }

// v2 and tdtCtc110m share 1024, so the blank id alone does not identify a family.
std::int64_t blankId(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return 1024;
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtCtc110m: return 1024;
    case AsrModelVersion::ctcZhCn: return 7000;
    case AsrModelVersion::tdtJa: return 3072;
    }
    return 8192;
}

std::int64_t encoderHiddenSize(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

bool isCtcOnly(AsrModelVersion version) { return version == AsrModelVersion::ctcZhCn; }

std::string decoderFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

// Only v3 and tdtJa have a joint file name of their own. A newly added family would land in the
// default branch without an error, so it needs a case here if its joint is named differently.
std::string jointFile(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3: return ModelNames::ASR::jointV3File;
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::jointFile;
    default: return ModelNames::ASR::jointFile;
    }
}

std::string vocabularyFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabulary : ModelNames::ASR::vocabulary;
}

} // namespace AsrModelVersions
} // namespace sonexa
