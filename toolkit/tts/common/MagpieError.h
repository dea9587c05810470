#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The Magpie synthesizer's error, one kind per failure with the engine's English message. The NumPy
// array reader raises invalidNpyFile; everything else comes from the Magpie engine itself.
class MagpieError : public std::runtime_error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };

    static MagpieError modelFileNotFound(std::string name) { return {Kind::modelFileNotFound, std::move(name), {}}; }
    static MagpieError corruptedModel(std::string name, std::string underlying) {
        return {Kind::corruptedModel, std::move(name), std::move(underlying)};
    }
    static MagpieError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message), {}}; }
    static MagpieError invalidConstants(std::string message) {
        return {Kind::invalidConstants, std::move(message), {}};
    }
    static MagpieError unsupportedLanguage(std::string code) { return {Kind::unsupportedLanguage, std::move(code), {}}; }
    static MagpieError tokenizerDataMissing(std::string language, std::string file) {
        return {Kind::tokenizerDataMissing, std::move(language), std::move(file)};
    }
    static MagpieError textTooLong(int tokenCount, int maxLength) {
        MagpieError error(Kind::textTooLong, {}, {}, tokenCount, maxLength);
        return error;
    }
    static MagpieError invalidNpyFile(std::string path, std::string reason) {
        return {Kind::invalidNpyFile, std::move(path), std::move(reason)};
    }
    static MagpieError inferenceFailed(std::string stage, std::string underlying) {
        return {Kind::inferenceFailed, std::move(stage), std::move(underlying)};
    }
    static MagpieError invalidSpeakerIndex(int index) { return {Kind::invalidSpeakerIndex, {}, {}, index, 0}; }
    static MagpieError notInitialized() { return {Kind::notInitialized, {}, {}}; }

    Kind kind() const { return kind_; }
    // The first text of the case: the path (invalidNpyFile), name, message, language, or stage.
    const std::string& path() const { return first_; }
    const std::string& first() const { return first_; }
    // The second text of the case: the reason (invalidNpyFile), underlying text, or file.
    const std::string& reason() const { return second_; }
    const std::string& second() const { return second_; }
    // textTooLong: token count and maximum; invalidSpeakerIndex: the index.
    int number() const { return number_; }
    int maxLength() const { return maxLength_; }

    static std::string describe(Kind kind, const std::string& first, const std::string& second, int number = 0,
                                int maxLength = 0);

private:
    MagpieError(Kind kind, std::string first, std::string second, int number = 0, int maxLength = 0)
        : std::runtime_error(describe(kind, first, second, number, maxLength)), kind_(kind), first_(std::move(first)),
          second_(std::move(second)), number_(number), maxLength_(maxLength) {}
    Kind kind_;
    std::string first_;
    std::string second_;
    int number_ = 0;
    int maxLength_ = 0;
};

} // namespace sonexa
