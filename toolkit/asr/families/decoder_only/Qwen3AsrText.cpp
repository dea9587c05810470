// Token ids back to text through the byte-level alphabet of the vocabulary.
#include <algorithm>
#include <array>
#include <map>

#include "platform/foundation/Utf8.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

namespace sonexa {

namespace {

// These ranges hold 94 + 12 + 82 = 188 bytes. The other 68 need code points from 256 upward, which
// gives the table its 256 + 68 = 324 entries.
bool standsForItself(unsigned byte) { return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174; }

// Code points 0 ... 323 to the byte they stand for (-1 for none).
const std::array<int, 324>& decoderTable() {
    static const std::array<int, 324> table = [] {
        std::array<int, 324> out{};
        out.fill(-1);
        // Counts the bytes that do not stand for themselves, in ascending order: byte 0 gets code
        // point 256, the space (32) gets 288, and byte 173, the last one, gets 323.
        unsigned shifted = 0;
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (standsForItself(byte))
                out[byte] = static_cast<int>(byte);
            else
                out[256 + shifted++] = static_cast<int>(byte);
        }
        return out;
    }();
    return table;
}

bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isValidUtf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = platform::utf8::step(bytes, at);
        if (!step.wellFormed) return false;
        at += step.length;
    }
    return true;
}

// Works on code points, not bytes, so that multi-byte spaces such as U+3000 are recognised. Text
// of white space alone gives an empty string.
std::string trimmed(const std::string& text) {
    const std::u32string scalars = platform::utf8::toScalars(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && isWhiteSpaceOrNewline(scalars[begin])) ++begin;
    while (end > begin && isWhiteSpaceOrNewline(scalars[end - 1])) --end;
    return platform::utf8::fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

} // namespace

std::optional<uint8_t> Qwen3AsrManager::byteDecoder(char32_t codePoint) {
    const auto& table = decoderTable();
    // The size test must come first, as it guards the index.
    if (codePoint >= table.size() || table[codePoint] < 0) return std::nullopt;
    return static_cast<uint8_t>(table[codePoint]);
}

// Without a marker the text starts at the first id; a marker in last place gives an empty string.
// Ids missing from the vocabulary are skipped.
std::string Qwen3AsrManager::decodeTokens(const std::vector<int64_t>& ids, const std::map<int64_t, std::string>& vocabulary) {
    auto begin = ids.begin();
    if (const auto marker = std::find(ids.begin(), ids.end(), Qwen3AsrConfig::asrTextTokenId); marker != ids.end())
        begin = marker + 1;
    std::string joined;
    for (auto it = begin; it != ids.end(); ++it)
        if (const auto piece = vocabulary.find(*it); piece != vocabulary.end()) joined += piece->second;

    // Bytes are gathered over all pieces before the UTF-8 check, because one character may be
    // split between tokens: "é" is the bytes 195 and 169, which can arrive in two pieces.
    std::string bytes;
    for (char32_t codePoint : platform::utf8::toScalars(joined))
        if (const auto byte = byteDecoder(codePoint)) bytes.push_back(static_cast<char>(*byte));
    if (!isValidUtf8(bytes)) {
        // Undecodable bytes: keep what is plainly readable, the ASCII characters of the pieces.
        bytes.clear();
        for (char c : joined)
            if (static_cast<unsigned char>(c) < 0x80) bytes.push_back(c);
    }
    return trimmed(bytes);
}

} // namespace sonexa
