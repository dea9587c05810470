#pragma once

#include "engine/core/TranscriptionResult.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace auralex {

// Success (the written file as an absolute "file://" URL text) or the error that stopped the write.
using WriteResult = std::variant<std::string, std::error_code>;

// Stores a transcription result as one file in an existing folder. Writers never throw; an
// existing file is replaced in one step, so a failed write leaves it as it was.
class ResultWriting {
public:
    virtual ~ResultWriting() = default;
    virtual const std::string& outputDir() const = 0;
    // `fileName` without extension.
    virtual WriteResult write(const TranscriptionResult& result, const std::string& fileName) = 0;

    // "HH:MM:SS<marker>mmm" when hours are forced or reached, else "MM:SS<marker>mmm".
    static std::string formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker);
    static std::string formatSrtEntry(int64_t index, float start, float end, const std::string& text);
    static std::string formatVttCue(float start, float end, const std::string& text);

protected:
    // Writes to a temporary file beside the target and renames it over the target.
    static WriteResult writeAtomically(const std::filesystem::path& path, const std::string& contents);
};

// The common part of the file writers: the folder they write into, fixed at construction.
class ResultFileWriter : public ResultWriting {
public:
    explicit ResultFileWriter(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }

private:
    const std::string outputDir_;
};

} // namespace auralex
