/*
 * Builds a complete model set from a folder, or throws. The loader is called twice, since the
 * compute units apply to a whole call and the filter bank wants the CPU while the other three
 * models take all units. The psi vector is then read from a JSON file in or below the same folder,
 * where it is stored as Base64 text over little-endian 32-bit floats. The time spent covers both
 * loader calls and the parameter file.
 */
#include "toolkit/diarization/offline/OfflineDiarizerModels.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace fs = std::filesystem;

namespace sonexa {

namespace {

// The static inside the function is built on first use, and the language makes that safe when
// several threads load at once.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

// Standard Base64 that skips characters outside the alphabet (line breaks, blanks); absent when
// what is left is not whole groups of four or has padding inside.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
    std::string symbols;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') symbols += c;
    // Text with no alphabet characters passes this test with zero symbols and gives an empty byte
    // vector, not an absent one; the psi reader rejects that by its size.
    if (symbols.size() % 4 != 0) return std::nullopt;
    const auto padding = symbols.find('=');
    // At most two '=' may stand at the very end: "A===" fails on the count, "AB=C" on the symbol
    // after the padding.
    if (padding != std::string::npos &&
        (symbols.size() - padding > 2 || symbols.find_first_not_of('=', padding) != std::string::npos))
        return std::nullopt;
    // Expects a symbol the filter kept other than '='; the loop tests for '=' before calling.
    auto value = [](char c) -> std::uint32_t {
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
        return c == '+' ? 62u : 63u;
    };
    std::vector<unsigned char> bytes;
    // Four symbols of 6 bits make one 24-bit group. "TWFu" has the values 19, 22, 5 and 46, which
    // join to 0x4D616E and give the bytes 4D 61 6E. Padding shifts in zeros but is not counted:
    // "TWE=" has three symbols present and gives 4D 61, "TQ==" has two and gives 4D.
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        std::uint32_t group = 0;
        int present = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            group <<= 6;
            if (symbols[i + j] != '=') {
                group |= value(symbols[i + j]);
                ++present;
            }
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (present > 2) bytes.push_back(static_cast<unsigned char>((group >> 8) & 0xff));
        if (present > 3) bytes.push_back(static_cast<unsigned char>(group & 0xff));
    }
    return bytes;
}

} // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progress,
                                                  const ModelLoader& loader) {
    const fs::path folder = directory ? *directory : defaultModelsDirectory();
    modelsLogger().info("Loading offline diarization models from " + folder.string());
    const auto started = std::chrono::system_clock::now();
    // An empty std::function tests false, so a caller that passes no loader gets the download
    // utility.
    const ModelLoader load = loader ? loader : ModelLoader(&DownloadUtils::loadModels);

    auto models = load(Repo::diarizer, {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}, folder,
                       platform::MLComputeUnits::all, std::string("offline"), progress);
    // An absent key and a null pointer give the same error, so a returned set holds four non-null
    // models.
    auto take = [](auto& loaded, const std::string& file, const std::string& name) {
        const auto found = loaded.find(file);
        if (found == loaded.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(name);
        return found->second;
    };
    OfflineDiarizerModels result;
    result.segmentationModel = take(models, "Segmentation.mlmodelc", "Segmentation");
    result.embeddingModel = take(models, "Embedding.mlmodelc", "Embedding");
    result.pldaRhoModel = take(models, "PldaRho.mlmodelc", "PldaRho");
    auto fbank = load(Repo::diarizer, {"FBank.mlmodelc"}, folder, platform::MLComputeUnits::cpuOnly,
                      std::string("offline"), progress);
    result.fbankModel = take(fbank, "FBank.mlmodelc", "FBank");
    result.pldaPsi = loadPLDAParameters(folder);
    result.compilationDuration =
        std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
    char line[160];
    std::snprintf(line, sizeof line,
                  "Offline diarization models ready (compile: %.3fs, computeUnits: segmentation/embedding/plda=.all, "
                  "fbank=.cpuOnly)",
                  result.compilationDuration);
    modelsLogger().info(line);
    return result;
}

// The candidates are tried in order and the first existing file wins, even if it later proves
// unreadable or malformed; the others are not tried then.
std::vector<double> OfflineDiarizerModels::loadPLDAParameters(const fs::path& directory) {
    std::optional<fs::path> file;
    for (const char* candidate : {"plda-parameters.json", "speaker-diarization/plda-parameters.json",
                                  "speaker-diarization-coreml/plda-parameters.json",
                                  "speaker-diarization-offline/plda-parameters.json"}) {
        // The error code form of exists does not throw, so a candidate that cannot be checked
        // counts as absent.
        std::error_code ec;
        if (fs::exists(directory / candidate, ec)) {
            file = directory / candidate;
            break;
        }
    }
    if (!file) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file->string());
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(text.str());

    // Returns the exception instead of throwing it, which keeps each throw visible at its check.
    const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!json.is_object()) throw failed();
    const auto tensors = json.find("tensors");
    if (tensors == json.end() || !tensors->is_object()) throw failed();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failed();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw failed();
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw failed();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values;
    // Reads whole floats only: 10 bytes give two values and the last two bytes are ignored.
    for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
        // Assembling the bits by shifts makes the result independent of the host's byte order. The
        // bytes 00 00 80 3F become 0x3F800000, which memcpy reinterprets as 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>((*bytes)[i]) | (static_cast<std::uint32_t>((*bytes)[i + 1]) << 8) |
                                   (static_cast<std::uint32_t>((*bytes)[i + 2]) << 16) |
                                   (static_cast<std::uint32_t>((*bytes)[i + 3]) << 24);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    return values;
}

} // namespace sonexa
