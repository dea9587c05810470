/*
 * Declares the single exception type of the pipeline, created through static factories because its
 * constructor is private. A handler can catch it as std::runtime_error for the text alone, or as
 * this type to branch on the kind.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonexa {

// The error of the staged Kokoro pipeline: one kind per case, the case's payload, and the fixed
// description text as what().
class KokoroAneError : public std::runtime_error {
public:
    // A new case needs a value here and a factory below, since outside code can't pair a kind with
    // a text itself.
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(const std::string& what);
    static KokoroAneError downloadFailed(const std::string& reason);
    static KokoroAneError vocabMissing(const std::filesystem::path& location);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& location, const std::string& reason);
    static KokoroAneError voicePackMissing(const std::filesystem::path& location);
    static KokoroAneError invalidVoicePack(const std::string& reason);
    static KokoroAneError phonemeSequenceTooLong(std::int64_t count);
    static KokoroAneError inputProcessingFailed(const std::string& reason);
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // `underlying` is the description of the prediction's own error.
    static KokoroAneError predictionFailed(const std::string& stage, const std::string& underlying);
    static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                const std::string& got);
    static KokoroAneError audioConversionFailed(const std::string& reason);

    Kind kind() const { return kind_; }

private:
    // Not explicit, because the factories return a braced pair of kind and text, which an explicit
    // constructor would reject.
    KokoroAneError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace sonexa
