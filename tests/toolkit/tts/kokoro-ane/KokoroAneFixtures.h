#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "tests/support/NoProxy.h"

namespace kokoroane {

namespace fs = std::filesystem;

// The generated G2P pair spells a word's letters; this vocabulary reads them back in lower case.
// "b" shares its id with the end token, so a word starting with "b" decodes to nothing.
inline std::string spellingVocabulary() {
    std::string graphemes, phonemes;
    for (int i = 0; i < 26; ++i) {
        const std::string letter(1, char('a' + i)), id = std::to_string(4 + i);
        graphemes += (i ? ", \"" : "\"") + letter + "\": " + id;
        phonemes += (i ? ", \"" : "\"") + id + "\": \"" + letter + "\"";
    }
    return "{\"grapheme_to_id\": {" + graphemes + "}, \"id_to_phoneme\": {" + phonemes +
           "}, \"bos_token_id\": 1, \"eos_token_id\": 5, \"unk_token_id\": 3}";
}

// The text of the KokoroAneError the call throws (checked to be of the expected kind), or "no error".
template <typename Call>
std::string errorText(Call call, sonexa::KokoroAneError::Kind expected) {
    try {
        call();
    } catch (const sonexa::KokoroAneError& error) {
        EXPECT_EQ(error.kind(), expected) << error.what();
        return error.what();
    }
    return "no error";
}

inline const fs::path kModels = testsupport::testModelsDir() / "kokoro-ane";
inline const fs::path kG2PModels = testsupport::testModelsDir() / "tts-foundation";

inline const char* const kStageFiles[] = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc",
                                          "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
                                          "KokoroNoise.mlmodelc",   "KokoroVocoder.mlmodelc",
                                          "KokoroTail.mlmodelc"};

// A voice pack whose row r holds r x 1000 + column, so the chosen row and its halves are visible.
inline std::vector<float> packValues() {
    std::vector<float> values(510 * 256);
    for (int row = 0; row < 510; ++row)
        for (int column = 0; column < 256; ++column) values[row * 256 + column] = float(row * 1000 + column);
    return values;
}

inline void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void writePack(const fs::path& file, std::size_t extraBytes = 0, std::size_t missingBytes = 0) {
    const std::vector<float> values = packValues();
    std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    bytes.append(extraBytes, '\0');
    bytes.resize(bytes.size() - missingBytes);
    writeBytes(file, bytes);
}

// The staged folder as the repository's "ANE" folder holds it: the seven stages, "vocab.json",
// "af_heart.bin" (each stage replaced by a variant where `variants` names one).
inline void fillStagedFolder(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& variants = {}) {
    fs::create_directories(folder);
    for (const char* stage : kStageFiles) {
        fs::path source = kModels / stage;
        for (const auto& [variant, file] : variants)
            if (file == stage) source = kModels / variant / stage;
        fs::copy(source, folder / stage, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    fs::copy_file(kModels / "vocab.json", folder / "vocab.json", fs::copy_options::overwrite_existing);
    writePack(folder / "af_heart.bin");
}

inline void fillG2PFolder(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
        fs::copy(kG2PModels / name, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(kG2PModels / "g2p_vocab.json", folder / "g2p_vocab.json", fs::copy_options::overwrite_existing);
}

// Which token id each 600-sample block of the audio speaks: the id whose tone (100 + 20 id Hz,
// phase 0 at the block's start) matches the block best.
inline std::vector<int> spokenIds(const std::vector<float>& samples, int maxId = 40) {
    std::vector<int> ids;
    for (std::size_t start = 0; start + 600 <= samples.size(); start += 600) {
        int best = -1;
        double bestScore = -1;
        for (int id = 0; id <= maxId; ++id) {
            double dot = 0, norm = 0;
            for (int n = 0; n < 600; ++n) {
                const double tone = std::sin(2 * M_PI * (100.0 + 20.0 * id) * n / 24000.0);
                dot += tone * samples[start + n];
                norm += tone * tone;
            }
            const double score = dot / std::sqrt(norm);
            if (score > bestScore) bestScore = score, best = id;
        }
        ids.push_back(best);
    }
    return ids;
}

// The token ids repeated by their frame counts.
inline std::vector<int> held(const std::vector<std::pair<int, int>>& idAndFrames) {
    std::vector<int> frames;
    for (const auto& [id, count] : idAndFrames) frames.insert(frames.end(), count, id);
    return frames;
}

inline const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// A fake model hub on 127.0.0.1 holding "Tidewell/kokoro-82m-coreml" with its "ANE" folder and the
// G2P files, and a home folder of its own.
class HubTest : public ::testing::Test {
protected:
    fs::path repository() const { return hub_.path() / "Tidewell" / "kokoro-82m-coreml"; }
    fs::path root() const { return home_.path() / ".cache" / "sonexa" / "Models"; }
    fs::path staged() const { return root() / "kokoro-82m-coreml" / "ANE"; }

    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        fillStagedFolder(repository() / "ANE");
        fillG2PFolder(repository());
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        sonexa::ModelRegistry::setBaseURL(server_->baseURL());
    }
    void TearDown() override { sonexa::ModelRegistry::resetBaseURL(); }

    // A further voice on the hub; published after a first load, since the folder's download takes
    // every voice the folder holds.
    void publishVoice(const std::string& name) { writePack(repository() / "ANE" / (name + ".bin")); }

    std::vector<std::string> requestedFiles() const {
        std::vector<std::string> files;
        const auto stats = server_->stats();
        for (const auto& request : stats["requests"]) {
            const std::string path = request["path"];
            if (path.find("/resolve/") != std::string::npos) files.push_back(path);
        }
        return files;
    }
    int requestCount() const { return server_->stats()["total"].get<int>(); }

    testsupport::TempDir hub_, home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    testsupport::ScopedEnv noCi_{"CI", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

} // namespace kokoroane
