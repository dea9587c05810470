#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// WebVTT subtitles in "<name>.vtt": one cue per word where a segment has words, else per segment.
class WriteVTT : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;
};

} // namespace auralex
