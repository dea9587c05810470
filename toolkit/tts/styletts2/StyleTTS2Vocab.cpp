/*
 * Loads a JSON table from character to id and a raw file of floats, and refuses a file of the
 * wrong shape before the caller gets an object. Table keys are normalised to NFC on load, and
 * encoding relies on that when it looks text up. The style's length is checked in its constructor,
 * so the two halves are cut from a vector of known size.
 */
#include "toolkit/tts/styletts2/StyleTTS2Vocab.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"

namespace sonexa {

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // errno can be 0 after a failed open, and a system_error with code 0 would read as success, so
    // EIO takes its place.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
    return bytes;
}

// Counts characters, not bytes: a letter written in several UTF-8 bytes still passes, while an
// empty name or a name such as "ab" does not.
bool isOneCharacter(const std::string& text) {
    return !text.empty() && UnicodeText::characterSpans(text).size() == 1;
}

std::string firstCharacter(const std::string& text) {
    const auto spans = UnicodeText::characterSpans(text);
    return spans.empty() ? std::string() : std::string(spans.front().of(text));
}

} // namespace

StyleTTS2Vocab StyleTTS2Vocab::load(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    // With the error_code overload a path that cannot be examined also counts as missing, instead
    // of throwing filesystem_error.
    if (!std::filesystem::exists(file, ec)) throw StyleTTS2Error::modelNotFound(name);
    const nlohmann::json root = nlohmann::json::parse(readWhole(file));
    if (!root.is_object()) throw StyleTTS2Error::invalidConfiguration(name + ": expected top-level JSON object");
    const auto table = root.find("token_to_id");
    if (table == root.end() || !table->is_object())
        throw StyleTTS2Error::invalidConfiguration(name + ": missing or invalid token_to_id field");

    StyleTTS2Vocab vocab;
    for (const auto& [token, value] : table->items()) {
        if (!isOneCharacter(token) || !value.is_number_integer()) continue;
        std::int64_t id = 0;
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            // Must come before the cast to signed: 18446744073709551615 would turn into -1 and
            // then pass the 32-bit range check below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) continue;
            id = static_cast<std::int64_t>(u);
        } else {
            id = value.get<std::int64_t>();
        }
        // An id beyond 32 bits cannot be a row of any model; skip it like any other unusable member.
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
        // Names that differ only in composition share one key, and the one visited later
        // overwrites the earlier id.
        vocab.map[UnicodeText::nfc(token)] = static_cast<std::int32_t>(id);
    }
    // Resolved after the loop because the lookup needs the filled map. Only the first character of
    // the pad string is used, normalised the same way as the keys.
    const auto pad = root.find("pad_token");
    if (pad != root.end() && pad->is_string()) {
        const std::string first = firstCharacter(pad->get<std::string>());
        if (!first.empty()) {
            const auto it = vocab.map.find(UnicodeText::nfc(first));
            if (it != vocab.map.end()) vocab.padTokenId = it->second;
        }
    }
    return vocab;
}

std::vector<std::int32_t> StyleTTS2Vocab::encode(std::string_view phonemes) const {
    std::vector<std::int32_t> ids;
    // An upper bound: each code point takes at least one byte and adds at most one id.
    ids.reserve(phonemes.size());
    std::size_t position = 0;
    std::string scalar;
    while (position < phonemes.size()) {
        // Advances `position` past the code point it read, which is what ends the loop.
        const char32_t c = UnicodeText::nextCodePoint(phonemes, position);
        scalar.clear();
        UnicodeText::appendCodePoint(scalar, c);
        auto it = map.find(scalar);
        // The raw scalar is tried first, so normalising is left to misses. U+212B (angstrom sign),
        // for example, is found under its NFC form U+00C5.
        if (it == map.end()) it = map.find(UnicodeText::nfc(scalar));
        if (it != map.end()) ids.push_back(it->second);
    }
    return ids;
}

StyleTTS2VoiceStyle::StyleTTS2VoiceStyle(std::vector<float> values) : concatenated_(std::move(values)) {
    // Tests the member, since `values` has already been moved from.
    if (concatenated_.size() != static_cast<std::size_t>(StyleTTS2Constants::refStyleDim))
        throw StyleTTS2Error::invalidConfiguration("voice style: expected " +
                                                   std::to_string(StyleTTS2Constants::refStyleDim) + " values, got " +
                                                   std::to_string(concatenated_.size()));
}

StyleTTS2VoiceStyle StyleTTS2VoiceStyle::load(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw StyleTTS2Error::modelNotFound(name);
    const std::string bytes = readWhole(file);
    constexpr std::size_t count = static_cast<std::size_t>(StyleTTS2Constants::refStyleDim);
    constexpr std::size_t expected = count * sizeof(float);
    // Compared before decoding, so the loop can index four bytes for each of the 256 values: 256 *
    // 4 = 1024.
    if (bytes.size() != expected)
        throw StyleTTS2Error::invalidConfiguration(name + ": expected " + std::to_string(expected) + " bytes (" +
                                                   std::to_string(count) + " fp32), got " +
                                                   std::to_string(bytes.size()));
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        // Starts at the highest byte, so the result does not depend on the host's byte order: 00
        // 00 80 3F gives 0x3F800000, which is 1.0f. The unsigned cast keeps bytes from 0x80 up
        // from sign-extending over the bits already gathered.
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
        values[i] = std::bit_cast<float>(bits);
    }
    return StyleTTS2VoiceStyle(std::move(values));
}

// The span points into this object's vector and must not outlive it. The minimum keeps first()
// within its precondition even when the vector is empty, as after a move.
std::span<const float> StyleTTS2VoiceStyle::leadingHalf() const {
    const std::size_t n = std::min<std::size_t>(concatenated_.size(), StyleTTS2Constants::styleDim);
    return std::span<const float>(concatenated_).first(n);
}

std::span<const float> StyleTTS2VoiceStyle::trailingHalf() const {
    const std::size_t n = std::min<std::size_t>(concatenated_.size(), StyleTTS2Constants::styleDim);
    return std::span<const float>(concatenated_).last(n);
}

} // namespace sonexa
