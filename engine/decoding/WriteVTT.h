#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// WebVTT subtitles in "<name>.vtt": one cue per word where a segment has words, else per segment.
class WriteVTT : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;

private:
    const std::string outputDir_;
};

} // namespace auralex
