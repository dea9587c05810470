#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// SubRip subtitles in "<name>.srt": one numbered entry per word where a segment has words, else
// per segment; times with hours and a comma.
class WriteSRT : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;
};

} // namespace auralex
