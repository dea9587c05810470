#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// SubRip subtitles in "<name>.srt": one numbered entry per word where a segment has words, else
// per segment; times with hours and a comma.
class WriteSRT : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;

private:
    const std::string outputDir_;
};

} // namespace auralex
