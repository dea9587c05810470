#include "toolkit/asr/vocabulary/CtcModels.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/shared/ml/AsrModelsError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// Base-10 with an optional sign, the whole key and nothing else.
std::optional<std::int64_t> tokenId(const std::string& key) {
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && digits.size() == 1) || (key.front() == '+' && digits.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models" /
           CtcModelVariants::repo(variant).folderName();
}

bool CtcModels::modelsExist(const std::filesystem::path& directory) {
    std::error_code ignored;
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json"})
        if (!std::filesystem::exists(directory / name, ignored)) return false;
    return true;
}

std::map<std::int64_t, std::string> CtcModels::loadVocabulary(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "vocab.json";
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) throw AsrModelsError::modelNotFound("vocab.json", file);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot read " + file.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(contents.str());
    std::map<std::int64_t, std::string> vocabulary;
    const bool stringsOnly = json.is_object() && std::all_of(json.begin(), json.end(), [](const nlohmann::json& v) {
                                 return v.is_string();
                             });
    if (stringsOnly) {
        for (const auto& [key, value] : json.items())
            if (const auto id = tokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

} // namespace sonexa
