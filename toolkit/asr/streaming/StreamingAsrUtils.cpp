/*
 * Shared steps for streaming recognisers: bring incoming audio to the converter's format, clear
 * buffers, run the zero-padded tail of a stream and turn token ids into text. The caller owns the
 * buffers passed in.
 */
#include "toolkit/asr/streaming/StreamingAsrUtils.h"

namespace sonexa::StreamingAsrUtils {

void appendAudio(const platform::AVAudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& samples) {
    // A buffer already in the target format skips conversion and only has its samples read out.
    const std::vector<float> converted = converter.matchesTargetFormat(buffer.format())
                                             ? AudioConverter::extractSamples(buffer)
                                             : converter.convertBuffer(buffer, converter.targetFormat());
    samples.insert(samples.end(), converted.begin(), converted.end());
}

void resetBuffers(std::vector<float>& first, std::vector<float>& second, std::int64_t& counter) {
    first.clear();
    second.clear();
    counter = 0;
}

bool flushFinalChunk(std::vector<float>& pending, std::int64_t chunkSize,
                     const std::function<void(const std::vector<float>&)>& process) {
    if (pending.empty()) return false;
    // A negative size counts as 0, because a direct cast to size_t would give a huge length to pad
    // to.
    const auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0));
    if (pending.size() < chunk) pending.resize(chunk, 0.0f);
    process(std::vector<float>(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(chunk)));
    pending.clear();
    return true;
}

std::string decodeTokens(const std::vector<std::int64_t>& tokenIds, const Tokenizer& tokenizer) {
    return tokenizer.decode(tokenIds);
}

} // namespace sonexa::StreamingAsrUtils
