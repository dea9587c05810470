/*
 * Reads a voice file into one flat list of floats and cuts the two style halves for a given
 * phoneme count out of it. Loading checks the byte count, and the constructor checks the element
 * count, so a list supplied directly meets the same size rule as a file. Later row lookups rely on
 * that size and do no bounds check of their own.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneVoicePack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"

namespace sonexa {

// The bytes are copied into floats without swapping, so a big-endian build would read wrong
// values.
static_assert(std::endian::native == std::endian::little, "voice packs are little-endian floats");

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& location) {
    if (!std::filesystem::exists(location)) throw KokoroAneError::voicePackMissing(location);
    std::ifstream in(location, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot open voice pack", location,
                                                     std::make_error_code(std::errc::permission_denied));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read voice pack", location,
                                                          std::make_error_code(std::errc::io_error));
    // Tested before the division below, which would silently drop one to three trailing bytes.
    if (bytes.size() % sizeof(float) != 0)
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    std::vector<float> values(bytes.size() / sizeof(float));
    // Copying avoids reading the character buffer through a float pointer, which would break
    // aliasing rules.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount)
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
}

KokoroAneVoicePack::Row KokoroAneVoicePack::row(long long phonemeCount) const {
    // Counts of 0 or less use row 0 and 600 uses row 509. A count of 12 gives row 11, starting at
    // 11 * 256 = 2816: timbre is 2816 to 2943, prosody 2944 to 3071.
    const long long index = std::clamp(phonemeCount - 1, 0LL, KokoroAneConstants::voicePackRowCount - 1LL);
    const auto base = storage_.begin() + index * KokoroAneConstants::styleDimension;
    const int half = KokoroAneConstants::styleHalfDimension;
    Row row;
    row.timbre.assign(base, base + half);
    row.prosody.assign(base + half, base + 2 * half);
    return row;
}

} // namespace sonexa
