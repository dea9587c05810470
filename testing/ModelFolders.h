#pragma once

// The engine's test model folders, put together from the generated models.

#include <filesystem>
#include <fstream>

#include "testing/TestPaths.h"

namespace testsupport {

namespace fs = std::filesystem;

inline fs::path testModels() { return testsupport::testModelsDir(); }

// A complete engine model folder: the real-arithmetic mel and encoder models, the scripted decoder
// and its prefill model, the script's tokenizer and a tokenizer configuration.
inline void assembleScriptedModelFolder(const fs::path& folder) {
    fs::create_directories(folder);
    const auto copyModel = [&](const fs::path& from) {
        fs::copy(from, folder / from.filename(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    copyModel(testModels() / "engine-audio" / "MelSpectrogram.mlmodelc");
    copyModel(testModels() / "engine-audio" / "AudioEncoder.mlmodelc");
    copyModel(testModels() / "engine-decoding" / "scripted" / "TextDecoder.mlmodelc");
    copyModel(testModels() / "engine-decoding" / "scripted" / "TextDecoderContextPrefill.mlmodelc");
    fs::copy_file(testModels() / "engine-decoding" / "scripted" / "tokenizer.json", folder / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
    std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
}

// The same folder with the English-only decoder (vocabulary 51864) instead of the scripted one.
inline void assembleEnglishModelFolder(const fs::path& folder) {
    assembleScriptedModelFolder(folder);
    fs::remove_all(folder / "TextDecoder.mlmodelc");
    fs::remove_all(folder / "TextDecoderContextPrefill.mlmodelc");
    fs::copy(testModels() / "engine" / "english-only" / "TextDecoder.mlmodelc", folder / "TextDecoder.mlmodelc",
             fs::copy_options::recursive);
}

} // namespace testsupport
