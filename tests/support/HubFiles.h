#pragma once

// The configuration and tokenizer files of a published Whisper checkpoint, as the model hub serves
// them, kept in the project's shared data folder beside the source tree.

#include "testing/TestPaths.h"

#include <filesystem>
#include <stdexcept>

namespace testsupport {

// "openai/whisper-tiny.en" without its weights: the real English-only vocabulary of 51864 ids.
inline std::filesystem::path tinyEnglishHubFiles() {
    // Beside the checkout, or in the workplace's shared folder for a clone made elsewhere.
    auto folder = testsupport::sourceDir().parent_path() / "shared" / "data" / "whisper-tiny.en-hub";
    if (!std::filesystem::is_regular_file(folder / "tokenizer.json"))
        folder = std::filesystem::path("/work/shared/data/whisper-tiny.en-hub");
    if (!std::filesystem::is_regular_file(folder / "tokenizer.json")) {
        throw std::runtime_error("the published tiny.en files are missing at " + folder.string());
    }
    return folder;
}

} // namespace testsupport
