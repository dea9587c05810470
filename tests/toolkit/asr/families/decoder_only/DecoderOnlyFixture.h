#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "toolkit/asr/families/decoder_only/EmbeddingWeights.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

namespace decoderonlytest {

namespace fs = std::filesystem;

inline const fs::path kModels = testsupport::testModelsDir() / "asr-decoder-only";

// Tone words of the generated decoder: 100000 + mel band / 16.
inline constexpr int64_t kToneWord = 100000;
inline constexpr int64_t kBroken = 99999;

// The embedding file the generated decoder reads back: row id holds id / 1024 and id mod 1024 as its first two
// half-precision values. Written sparse (header, then only the rows the prompts and scripts use) at its full size.
inline void writeEmbeddings(const fs::path& file, const std::set<int64_t>& ids, std::size_t size = sonexa::EmbeddingWeights::expectedByteCount,
                            uint32_t vocab = 151936, uint32_t hidden = 1024) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr) << file;
    const unsigned char header[8] = {uint8_t(vocab), uint8_t(vocab >> 8), uint8_t(vocab >> 16), uint8_t(vocab >> 24),
                                     uint8_t(hidden), uint8_t(hidden >> 8), uint8_t(hidden >> 16), uint8_t(hidden >> 24)};
    std::fwrite(header, 1, std::min<std::size_t>(8, size), out);
    for (int64_t id : ids) {
        const std::size_t at = 8 + std::size_t(id) * 2048;
        if (at + 4 > size) continue;
        _Float16 values[2] = {_Float16(float(id / 1024)), _Float16(float(id % 1024))};
        std::fseek(out, long(at), SEEK_SET);
        std::fwrite(values, 2, 2, out);
    }
    std::fclose(out);
    fs::resize_file(file, size);
}

// Every id a prompt or a script of the generated models uses.
inline std::set<int64_t> usedIds() {
    std::set<int64_t> ids = {151643, 151644, 151645, 151669, 151670, 151676, 151704, 8948, 872, 77091, 198, 11528, kBroken};
    for (auto language : sonexa::Qwen3AsrConfig::allCases())
        for (int32_t id : sonexa::Qwen3AsrManager::languagePromptTokens(language)) ids.insert(id);
    for (int64_t k = 0; k < 8; ++k) ids.insert(kToneWord + k);
    ids.insert(100100);
    ids.insert(100101);
    return ids;
}

// A complete model folder: compiled models (or packages), vocabulary and embeddings.
inline void makeModelFolder(const fs::path& folder, bool packages = false, bool halfPrecisionEncoder = false) {
    fs::create_directories(folder);
    const fs::path source = packages ? kModels / "packages" : kModels;
    const char* extension = packages ? ".mlpackage" : ".mlmodelc";
    const fs::path encoderSource = halfPrecisionEncoder ? kModels / "float16" : source;
    fs::copy(encoderSource / (std::string("qwen3_asr_audio_encoder_v2") + extension),
             folder / (std::string("qwen3_asr_audio_encoder_v2") + extension), fs::copy_options::recursive);
    fs::copy(source / (std::string("qwen3_asr_decoder_stateful") + extension),
             folder / (std::string("qwen3_asr_decoder_stateful") + extension), fs::copy_options::recursive);
    fs::copy_file(kModels / "vocab.json", folder / "vocab.json");
    writeEmbeddings(folder / "qwen3_asr_embeddings.bin", usedIds());
}

// A sine at `hz` for `seconds` at 16 kHz, amplitude 0.5.
inline std::vector<float> tone(double hz, double seconds) {
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 16000.0));
    return samples;
}

inline std::vector<float> concat(std::vector<std::vector<float>> parts) {
    std::vector<float> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Lets debug lines through to a capture for one scope.
class DebugLogCapture {
public:
    DebugLogCapture() : saved_(platform::Log::minimumLevel()) { platform::Log::setMinimumLevel(platform::LogLevel::debug); }
    ~DebugLogCapture() { platform::Log::setMinimumLevel(saved_); }
    platform::LogCapture capture;

    std::vector<std::string> messagesOf(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& record : capture.records())
            if (record.category == category && record.subsystem == "Sonexa") out.push_back(record.message);
        return out;
    }
    std::size_t countContaining(const std::string& category, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& message : messagesOf(category)) n += message.find(text) != std::string::npos;
        return n;
    }

private:
    platform::LogLevel saved_;
};

} // namespace decoderonlytest
