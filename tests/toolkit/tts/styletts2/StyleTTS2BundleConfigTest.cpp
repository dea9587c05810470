/*
 * Takes a bundle's config.json through its three separate stages: decode turns JSON into typed
 * fields and rejects missing or mistyped values, validate compares chosen fields with the values
 * the pipeline expects, and load reads a file and decodes it. The failures differ by stage: decode
 * throws std::invalid_argument, while validate and load throw StyleTTS2Error. Most tests start
 * from one valid configuration and change a single value, so a failure points to that value.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolkit/tts/styletts2/StyleTTS2BundleConfig.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every call parses a new object, so a test can alter its copy freely. The values must keep
// passing validate, or the tests that expect one particular mismatch would report another.
json validConfig() {
    return json::parse(R"({
      "model_type": "styletts2",
      "audio": {"sample_rate": 24000, "n_fft": 2048, "win_length": 1200, "hop_length": 300, "n_mels": 80},
      "tokenizer": {"type": "char", "vocab_file": "constants/text_cleaner_vocab.json", "n_tokens": 178,
                    "pad_token": "$", "pad_id": 0},
      "model": {"style_dim": 128, "hidden_dim": 512, "n_layer": 3, "max_dur": 50, "ref_s_dim": 256},
      "sampler": {"type": "adpm2", "schedule": "karras", "num_steps": 5,
                  "classifier_free_guidance": false, "cfg_scale_default": 1.0}
    })");
}

// Gives each test a temporary directory that is removed afterwards. The process id keeps parallel
// test processes apart; tests within one process reuse the same name, which works because they run
// one after another.
class StyleTTS2BundleConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("styletts2-config-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& text) {
        const fs::path file = dir_ / "config.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a caller loads it.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    fs::path dir_;
};

// Returns the error text, or "passed" when nothing is thrown. A std::invalid_argument from decode
// is not caught here, so a configuration that cannot be decoded is not mistaken for a validation
// mismatch.
std::string validationMessage(const json& config) {
    try {
        StyleTTS2BundleConfig::decode(config).validate();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::invalidConfiguration);
        return e.what();
    }
    return "passed";
}

// The payload is inserted as given: an empty one leaves a trailing space, and a whole sentence
// passed to modelNotFound ends up inside the fixed wording.
TEST(StyleTTS2ErrorTest, DescriptionsWrapTheirPayload) {
    EXPECT_STREQ(StyleTTS2Error::downloadFailed("").what(), "StyleTTS2 download failed: ");
    EXPECT_STREQ(StyleTTS2Error::corruptedModel("x").what(), "StyleTTS2 model x is corrupted");
    EXPECT_STREQ(StyleTTS2Error::modelNotFound("StyleTTS2 model not initialized").what(),
                 "StyleTTS2 model StyleTTS2 model not initialized not found");
    EXPECT_STREQ(StyleTTS2Error::processingFailed("predicted T_mel was 0").what(),
                 "StyleTTS2 processing failed: predicted T_mel was 0");
    EXPECT_STREQ(StyleTTS2Error::invalidConfiguration("m").what(), "StyleTTS2 invalid configuration: m");
}

TEST(StyleTTS2ConstantsTest, BucketsAndSinglePrecisionSigma) {
    EXPECT_EQ(StyleTTS2Constants::textPredictorBuckets.back(), 512);
    EXPECT_EQ(StyleTTS2Constants::decoderBuckets.back(), 4096);
    static_assert(std::is_same_v<decltype(StyleTTS2Constants::sigmaMin), const float>);
    // This is the float nearest to 0.0001. Both sides are floats, so exact comparison works; a
    // double 0.0001 would not be equal.
    EXPECT_EQ(StyleTTS2Constants::sigmaMin, 9.99999975e-05f);
}

// Unknown keys, at the top level or inside a section, must not make decoding fail.
TEST(StyleTTS2BundleConfigTest, ValidConfigRoundTripsAndValidates) {
    json config = validConfig();
    config["extra"] = 1;
    config["audio"]["unused"] = "x";
    const auto decoded = StyleTTS2BundleConfig::decode(config);
    EXPECT_NO_THROW(decoded.validate());
    EXPECT_EQ(decoded.audio.nFFT, 2048);
    EXPECT_EQ(decoded.model.refStyleDim, 256);
    EXPECT_EQ(StyleTTS2BundleConfig::decode(decoded.encode()), decoded);
}

TEST(StyleTTS2BundleConfigTest, ValidationReportsTheFirstMismatchOnly) {
    struct Case {
        const char* section;
        const char* key;
        json value;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "model_type", "StyleTTS2", R"(model_type="StyleTTS2", expected "styletts2")"},
        {"audio", "sample_rate", 22050, "audio.sample_rate=22050, expected 24000"},
        {"tokenizer", "pad_id", 1, "tokenizer.pad_id=1, expected 0"},
        {"audio", "n_mels", -80, "audio.n_mels=-80, expected 80"},
        {"audio", "n_fft", 1024, "audio.n_fft=1024, expected 2048"},
        {"audio", "win_length", 600, "audio.win_length=600, expected 1200"},
        {"tokenizer", "n_tokens", 177, "tokenizer.n_tokens=177, expected 178"},
        {"model", "style_dim", 64, "model.style_dim=64, expected 128"},
        {"model", "hidden_dim", 256, "model.hidden_dim=256, expected 512"},
        {"model", "ref_s_dim", 9223372036854775807LL, "model.ref_s_dim=9223372036854775807, expected 256"},
    };
    for (const auto& c : cases) {
        // A null section in the table means the key sits at the top level. Each row starts from a
        // valid configuration, so earlier changes do not carry over.
        json config = validConfig();
        (c.section ? config[c.section] : config)[c.key] = c.value;
        // This row has a second wrong value, yet its expected message names only sample_rate.
        if (std::string(c.key) == "sample_rate") config["audio"]["hop_length"] = 256;
        EXPECT_EQ(validationMessage(config), std::string("StyleTTS2 invalid configuration: ") + c.message) << c.key;
    }
    // These two fields are decoded but not compared with an expected value.
    json unchecked = validConfig();
    unchecked["model"]["n_layer"] = 99;
    unchecked["tokenizer"]["type"] = "other";
    EXPECT_EQ(validationMessage(unchecked), "passed");
}

// The JSON library would by itself turn 24000.5 into 24000 when asked for an integer, so the
// decoder has to check types. Its own exceptions do not derive from std::invalid_argument either,
// so they would fail this test if they escaped.
TEST(StyleTTS2BundleConfigTest, StrictDecodingRejectsMissingAndMistypedValues) {
    std::vector<json> bad;
    json noSampler = validConfig();
    noSampler.erase("sampler");
    bad.push_back(noSampler);
    // Both 0 and 1 must be refused, because a flag has to be a JSON boolean.
    for (const int flag : {0, 1}) {
        json numericFlag = validConfig();
        numericFlag["sampler"]["classifier_free_guidance"] = flag;
        bad.push_back(numericFlag);
    }
    json fraction = validConfig();
    fraction["audio"]["sample_rate"] = 24000.5;
    bad.push_back(fraction);
    json stringNumber = validConfig();
    stringNumber["model"]["max_dur"] = "50";
    bad.push_back(stringNumber);
    json tooLarge = validConfig();
    // This is 2^64 - 1, beyond the signed 64-bit range; the largest signed value still decodes, as
    // the ref_s_dim row above shows.
    tooLarge["model"]["n_layer"] = 18446744073709551615ULL;
    bad.push_back(tooLarge);
    json notObject = validConfig();
    notObject["audio"] = json::array();
    bad.push_back(notObject);
    for (const auto& config : bad) EXPECT_THROW(StyleTTS2BundleConfig::decode(config), std::invalid_argument) << config;
}

TEST_F(StyleTTS2BundleConfigFile, LoadNamesTheFileInItsErrors) {
    // This must come before the first write, while the file does not yet exist.
    try {
        StyleTTS2BundleConfig::load(dir_ / "config.json");
        FAIL() << "missing file loaded";
    } catch (const StyleTTS2Error& e) {
        EXPECT_STREQ(e.what(), "StyleTTS2 model config.json not found");
    }
    json noSampler = validConfig();
    noSampler.erase("sampler");
    // One text is valid JSON without a required section, the other is not JSON at all; both must
    // surface as the same kind of error, prefixed with the file name.
    for (const std::string& text : {noSampler.dump(), std::string("{not json")}) {
        try {
            StyleTTS2BundleConfig::load(write(text));
            FAIL() << "undecodable file loaded";
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::invalidConfiguration);
            EXPECT_EQ(e.message().rfind("config.json: ", 0), 0u) << e.message();
        }
    }
    json config = validConfig();
    config["audio"]["sample_rate"] = 22050;
    const auto loaded = StyleTTS2BundleConfig::load(write(config.dump()));
    EXPECT_EQ(loaded.audio.sampleRate, 22050); // load does not validate
}

} // namespace
} // namespace sonexa
