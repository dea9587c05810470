#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// The result's JSON form, pretty-printed with its fields in order, in "<name>.json".
class WriteJSON : public ResultFileWriter {
public:
    using ResultFileWriter::ResultFileWriter;
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;
};

} // namespace auralex
