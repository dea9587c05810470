/*
 * Scores how compressible token ids or text are, so that repetitive output stands out with a high
 * ratio. Both public functions turn their input into one run of bytes and hand it to ratio, which
 * compresses it with the calling thread's own Deflater. Compressor errors are logged and come back
 * as infinity.
 */
#include "engine/decoding/TextUtilities.h"

#include "engine/core/Utf8.h"
#include "engine/support/Logging.h"

#include <zlib.h>

#include <limits>
#include <memory>
#include <string>

namespace auralex {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// One raw-DEFLATE compressor per thread, reset for every use: building a compressor costs far
// more than compressing a window's few hundred bytes.
class Deflater {
public:
    Deflater() { ok_ = deflateInit2(&stream_, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&stream_);
    }
    // A copied z_stream would share zlib's internal state, and two destructors would then free it
    // twice.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The compressed size, or -1 with the reason in `error`.
    long compressedSize(const unsigned char* bytes, std::size_t size, std::string& error) {
        if (!ok_) {
            error = "cannot initialise the compressor";
            return -1;
        }
        deflateReset(&stream_);
        // deflateBound covers the worst case, so a single deflate call with Z_FINISH can end the
        // stream; a status other than Z_STREAM_END therefore counts as a failure.
        output_.resize(deflateBound(&stream_, static_cast<uLong>(size)) + 16);
        stream_.next_in = const_cast<unsigned char*>(bytes);
        stream_.avail_in = static_cast<uInt>(size);
        stream_.next_out = output_.data();
        stream_.avail_out = static_cast<uInt>(output_.size());
        const int status = deflate(&stream_, Z_FINISH);
        if (status != Z_STREAM_END) {
            error = stream_.msg ? stream_.msg : "deflate status " + std::to_string(status);
            return -1;
        }
        return static_cast<long>(stream_.total_out);
    }

private:
    z_stream stream_{};
    bool ok_ = false;
    std::basic_string<unsigned char> output_;
};

float ratio(const unsigned char* bytes, std::size_t size) {
    thread_local Deflater deflater;
    std::string error;
    const long compressed = deflater.compressedSize(bytes, size, error);
    // Zero is refused along with the errors, which keeps the division below defined.
    if (compressed <= 0) {
        vantor::Logging::debug({"Compression error: " + error});
        return infinity;
    }
    return static_cast<float>(size) / static_cast<float>(compressed);
}

} // namespace

float TextUtilities::compressionRatio(const std::vector<int64_t>& tokens) {
    thread_local std::basic_string<unsigned char> bytes;
    bytes.resize(tokens.size() * 4);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Shifting the low 32 bits out gives the same bytes on any host: 50364 is 0xC4BC and
        // becomes BC C4 00 00.
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(tokens[i]));
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(value >> (8 * b));
    }
    return ratio(bytes.data(), bytes.size());
}

float TextUtilities::textCompressionRatio(std::string_view text) {
    if (text.empty()) return infinity;
    // A lossy decode that changes the text reveals bytes that are not valid UTF-8.
    if (utf8::decodeLossy(text) != text) {
        vantor::Logging::debug({"String encoding error"});
        return infinity;
    }
    return ratio(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace auralex
