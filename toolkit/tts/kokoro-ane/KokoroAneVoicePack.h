#pragma once

#include <filesystem>
#include <vector>

namespace sonexa {

// One voice of the staged pipeline: 510 style rows of 256 floats, row-major. A row's first 128
// values are the timbre style, the last 128 the prosody style. The file is exactly these 130560
// little-endian floats, no header.
// Thread rule: an immutable value.
class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;

    // Throws KokoroAneError: voicePackMissing, invalidVoicePack (size not a multiple of 4, or
    // another float count); a read failure as the file system's error.
    static KokoroAneVoicePack load(const std::filesystem::path& location);
    // Throws KokoroAneError (invalidVoicePack) unless there are exactly 130560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    struct Row {
        std::vector<float> prosody;
        std::vector<float> timbre;
    };
    // The row for a phoneme string of n characters: row n - 1, kept within 0 ... 509.
    Row row(long long phonemeCount) const;

    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

} // namespace sonexa
