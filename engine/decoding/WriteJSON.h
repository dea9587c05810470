#pragma once

#include "engine/decoding/ResultWriting.h"

namespace auralex {

// The result's JSON form, pretty-printed, in "<name>.json".
class WriteJSON : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    WriteResult write(const TranscriptionResult& result, const std::string& fileName) override;

private:
    const std::string outputDir_;
};

} // namespace auralex
