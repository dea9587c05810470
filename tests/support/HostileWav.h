#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// Recorded tracks in layouts that other programs, or a writer cut off, leave: audio every reader
// should get whole, behind headers that mislead in one way each. Built byte by byte, without the
// code under test; 16 kHz.
enum class HostileWav {
    tagListAfterSizesZero,       // a LIST chunk after the samples, both sizes 0
    tagListAfterStaleSizes,      // a LIST chunk after the samples, sizes from 0.5 s in
    loudSamplesAtStaleEnd,       // sizes from 0.5 s in; the two samples there read as a chunk header
    threeChannelsEmptyDataAtEnd, // 3-channel extensible 24-bit, sizes 0, an empty data chunk at the end
    blockAlignFourForMono16,     // mono 16-bit whose block alignment says 4, sizes 0
    emptyChunksBeforeFormat,     // 20,000 empty chunks before "fmt ", sizes 0
    oddEightBitThenTagList,      // 8-bit mono, 16,001 samples stated right, a LIST chunk right behind them (no pad byte)
    oddEightBitStaleThenPadAndTagList, // 8-bit mono, 16,001 samples, sizes from 0.5 s in, the pad byte, a LIST chunk
    whole,                       // a canonical file whose sizes are right
};

inline const char* toString(HostileWav kind) {
    switch (kind) {
    case HostileWav::tagListAfterSizesZero: return "a tag list after the samples, sizes 0";
    case HostileWav::tagListAfterStaleSizes: return "a tag list after the samples, sizes from 0.5 s in";
    case HostileWav::loudSamplesAtStaleEnd: return "sizes from 0.5 s in, two loud samples there reading as a chunk";
    case HostileWav::threeChannelsEmptyDataAtEnd: return "3-channel extensible, sizes 0, an empty data chunk at the end";
    case HostileWav::blockAlignFourForMono16: return "mono 16-bit with a block alignment of 4, sizes 0";
    case HostileWav::emptyChunksBeforeFormat: return "20,000 empty chunks before the format, sizes 0";
    case HostileWav::oddEightBitThenTagList: return "8-bit, an odd data size stated right, a tag list without the pad byte";
    case HostileWav::oddEightBitStaleThenPadAndTagList: return "8-bit, an odd data size from 0.5 s in, the pad byte, a tag list";
    case HostileWav::whole: return "a whole file";
    }
    return "";
}

namespace hostilewav {

inline void put16(std::string& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

inline void put32(std::string& out, std::uint32_t v) {
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}

inline void set32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char(v >> (8 * i) & 0xFF);
}

inline std::string chunk(const char* id, const std::string& body) {
    std::string out(id, 4);
    put32(out, std::uint32_t(body.size()));
    return out + body + (body.size() % 2 ? std::string(1, '\0') : std::string());
}

// A plain format chunk; `blockAlign` 0: the right one.
inline std::string pcmFormat(std::uint16_t channels, std::uint16_t bits, std::uint16_t blockAlign = 0) {
    const std::uint16_t align = blockAlign ? blockAlign : std::uint16_t(channels * bits / 8);
    std::string body;
    put16(body, 1);
    put16(body, channels);
    put32(body, 16000);
    put32(body, 16000u * align);
    put16(body, align);
    put16(body, bits);
    return chunk("fmt ", body);
}

// WAVE_FORMAT_EXTENSIBLE with integer PCM as its sub-format, as sox writes for more than 2 channels.
inline std::string extensibleFormat(std::uint16_t channels, std::uint16_t bits) {
    const std::uint16_t align = std::uint16_t(channels * bits / 8);
    std::string body;
    put16(body, 0xFFFE);
    put16(body, channels);
    put32(body, 16000);
    put32(body, 16000u * align);
    put16(body, align);
    put16(body, bits);
    put16(body, 22);
    put16(body, bits);
    put32(body, 0); // no speaker positions
    body += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    return chunk("fmt ", body);
}

// Samples that are never silent, in the range a voice takes (no two read as printable text).
inline std::string samples(std::size_t count, std::size_t bytesPerSample) {
    std::string out;
    out.reserve(count * bytesPerSample);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t value = std::uint32_t(int((i * 37) % 2000) - 1000);
        for (std::size_t b = 0; b < bytesPerSample; ++b) out += char(value >> (8 * b) & 0xFF);
    }
    return out;
}

// RIFF, the chunks before the samples, the data chunk stating `statedData`, the samples, then `after`;
// the RIFF size states `statedData` too.
inline std::string riff(const std::string& before, std::uint32_t statedData, const std::string& sampleBytes,
                        const std::string& after = {}) {
    std::string out = "RIFF";
    put32(out, std::uint32_t(4 + before.size() + 8 + statedData));
    out += "WAVE" + before + "data";
    put32(out, statedData);
    return out + sampleBytes + after;
}

// 8-bit samples (unsigned, 128 is silence) that never read as printable text: 0x80 to 0xBF.
inline std::string eightBitSamples(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += char(0x80 + (i * 7) % 64);
    return out;
}

} // namespace hostilewav

// The frames (per channel) of audio a file of `kind` holds.
inline std::size_t hostileWavFrames(HostileWav kind) {
    switch (kind) {
    case HostileWav::threeChannelsEmptyDataAtEnd: return 1104;
    case HostileWav::oddEightBitThenTagList:
    case HostileWav::oddEightBitStaleThenPadAndTagList: return 16001;
    default: return 32000;
    }
}

inline std::string hostileWavBytes(HostileWav kind) {
    using namespace hostilewav;
    const std::size_t frames = hostileWavFrames(kind);
    const std::string mono = samples(frames, 2);
    const std::string tagList = chunk("LIST", "INFOISFT" + std::string("\x04\0\0\0abc\0", 8));
    const std::uint32_t halfSecond = 16000;
    switch (kind) {
    case HostileWav::tagListAfterSizesZero: {
        std::string bytes = riff(pcmFormat(1, 16), 0, mono, tagList);
        set32(bytes, 4, 0);
        return bytes;
    }
    case HostileWav::tagListAfterStaleSizes: return riff(pcmFormat(1, 16), halfSecond, mono, tagList);
    case HostileWav::loudSamplesAtStaleEnd: {
        std::string loud = mono;
        // "ABCD" and a size of 16 that fits the file: two samples near full scale, then 0 and 16.
        loud.replace(halfSecond, 8, std::string("ABCD\x10\0\0\0", 8));
        return riff(pcmFormat(1, 16), halfSecond, loud);
    }
    case HostileWav::threeChannelsEmptyDataAtEnd:
        return riff(extensibleFormat(3, 24), 0, samples(frames * 3, 3), std::string("data\0\0\0\0", 8));
    case HostileWav::blockAlignFourForMono16: return riff(pcmFormat(1, 16, 4), 0, mono);
    case HostileWav::emptyChunksBeforeFormat: {
        std::string empties;
        for (int i = 0; i < 20000; ++i) empties += std::string("JUNK\0\0\0\0", 8);
        return riff(empties + pcmFormat(1, 16), 0, mono);
    }
    case HostileWav::oddEightBitThenTagList: {
        // A tag list of several entries, each of which reads as a chunk chain to the end of the file.
        const std::string entries = chunk("ISFT", "Lavf58.76.100") + chunk("IART", "Team") + chunk("ICMT", "Notiz");
        std::string bytes = riff(pcmFormat(1, 8), 16001, eightBitSamples(frames), chunk("LIST", "INFO" + entries));
        set32(bytes, 4, std::uint32_t(bytes.size() - 8));
        return bytes;
    }
    case HostileWav::oddEightBitStaleThenPadAndTagList: {
        // The pad byte is zero, as RIFF asks, and reads as a sample (the loudest negative) to a
        // reader that takes it for one.
        return riff(pcmFormat(1, 8), 8000, eightBitSamples(frames) + std::string(1, '\0'), tagList);
    }
    case HostileWav::whole: return riff(pcmFormat(1, 16), std::uint32_t(mono.size()), mono);
    }
    return {};
}

} // namespace testsupport
