#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Where a RIFF/WAVE file of plain samples keeps them, learnt from the file itself and not only from
// the sizes its header states. A writer killed between its samples and its next header update, a
// power cut that kept the samples but not the last header write, or a tool that writes 0 for the
// sizes it means to fill in at the end, each leave a file that holds more whole frames than its
// header says. When the data chunk is the file's last chunk, every whole frame after its start is
// audio: heldDataBytes() counts them.
//
// Chunks after the data (a tag list a tool appended) are told from samples by their chain: a run of
// chunk headers, each with a printable identifier, whose sizes lead exactly to the file's end. Two
// loud samples that happen to read as one chunk header lead nowhere, so they stay audio; a chunk
// behind a data size that lags is found by its chain from the end of the file. The pad byte behind an
// odd data chunk is no sample, and a chunk right behind an odd data chunk (a writer that left the pad
// byte out) is no audio either: repeated mends never grow the data into the chunks after it.
//
// Only uncompressed samples (integer or float PCM, A-law, mu-law, also in the extensible format)
// are counted so; any other file is none of this type's business (of() gives none). A frame is the
// channels' samples, as every reader takes it, also where a header's block alignment says otherwise.
// Thread rule: a value; of() and mendSizes() read the file on the calling thread.
struct WavLayout {
    std::uint64_t fileBytes = 0;
    std::uint64_t formatOffset = 0;    // the format chunk's header ("fmt " and its size)
    std::uint32_t formatBytes = 0;     // the format chunk's size field
    std::uint64_t dataOffset = 0;      // the first sample byte; its size field is the 4 bytes before it
    std::uint32_t statedDataBytes = 0; // the data chunk's size field
    std::uint32_t statedRiffBytes = 0; // the RIFF size field, at byte 4
    std::uint32_t bytesPerFrame = 0;   // the channels' samples
    bool dataIsLast = false;           // no chunk follows the data chunk
    std::uint64_t dataEnd = 0;         // where the samples end: the file's end for a last chunk
    std::uint64_t followingChunksAt = 0; // where the chunks after the data begin; the file's end when none

    // The bytes of whole frames the data chunk holds: for a last chunk, all whole frames up to the
    // end of the file, however much or little its size field states; otherwise those up to the
    // chunks that follow, cut to whole frames.
    std::uint64_t heldDataBytes() const;
    // The header understates what the file holds: a reader that trusts it misses frames.
    bool understates() const { return heldDataBytes() > statedDataBytes; }
    // The size fields that state heldDataBytes(), capped to what 32 bits can say. The RIFF size
    // counts the chunks after the data too, and the pad byte before them where the file has one.
    std::uint32_t fullDataBytes() const;
    std::uint32_t fullRiffBytes() const;

    // The layout of the open file `fd` (read with pread, the file position is left alone); none for
    // a file that is not a RIFF/WAVE file of uncompressed samples with a data chunk, or cannot be read.
    static std::optional<WavLayout> of(int fd);
    static std::optional<WavLayout> of(const std::filesystem::path& path);

    // Rewrites the two size fields of `path` (RIFF and data) to state the whole frames it holds, and
    // syncs them to the disk; nothing else in the file changes. A link is never written through. The file is opened for writing only
    // when its header understates it: a whole track on a read-only disk is only read. True when they
    // were rewritten; false for a file whose header already states all it holds, that is no such WAV
    // file, or that is not there. Throws AudioError(writeFailed) with the system's reason when the
    // file cannot be opened for writing, written or synced.
    static bool mendSizes(const std::filesystem::path& path);
    // Writes to `destination` (created with mode 0600, or replaced) a copy of `source` as it is at
    // this moment whose sizes state exactly what the copy holds: the header with its two size fields
    // stating every whole frame, those frames, and the chunks after them; nothing past what its RIFF
    // size states (a torn last frame, samples a writer appends meanwhile). False, with nothing
    // written, for a source that is no such WAV file. Throws AudioError(readFailed) when the source
    // cannot be read, AudioError(writeFailed) when the copy cannot be written, both with the
    // system's reason.
    static bool copyStatingAllFrames(const std::filesystem::path& source, const std::filesystem::path& destination);
    // Writes back the two size fields `before` read, as mendSizes() writes (an undone mend).
    // Throws as mendSizes().
    static void restoreSizes(const std::filesystem::path& path, const WavLayout& before);
};

} // namespace platform
