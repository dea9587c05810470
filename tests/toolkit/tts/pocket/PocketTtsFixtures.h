/*
 * Builds byte-exact test inputs in memory and puts them on disk. Raw floats become bytes, those
 * bytes become a payload, and a JSON header plus payload becomes a safetensors image that a test
 * can write below a folder of its choice. Values are copied in host byte order, so float data
 * matches the little-endian format on little-endian machines.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonexa::test {

// Missing parent folders are created first, since an ofstream does not make them. An existing file
// is truncated and replaced.
inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A safetensors file from a header and a payload given as they are.
inline std::vector<std::uint8_t> safetensors(const std::string& header, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes(8);
    const std::uint64_t length = header.size();
    // The header length goes out as eight bytes, lowest first: a 300-byte header gives 44, 1, then
    // six zeros.
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A voice snapshot: per layer a [2, 1, L, 16, 64] F32 cache whose values are layer × 1000 + index,
// and an I64 offset of L.
inline std::vector<std::uint8_t> voiceSnapshot(int layers, std::int64_t seqLen) {
    nlohmann::json header = nlohmann::json::object();
    std::vector<std::uint8_t> payload;
    for (int layer = 0; layer < layers; ++layer) {
        const auto prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        // One position takes 2 × 16 × 64 = 2048 floats across both halves of the cache.
        std::vector<float> cache(static_cast<std::size_t>(seqLen * 2048));
        for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(layer * 1000 + static_cast<int>(i % 1000));
        // Offsets count from the start of the payload, not of the file. With L = 2, layer 0's
        // cache is [0, 16384), its offset [16384, 16392), and layer 1 begins at 16392.
        const auto begin = payload.size();
        const auto bytes = floatBytes(cache);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        header[prefix + "cache"] = {{"dtype", "F32"}, {"shape", {2, 1, seqLen, 16, 64}}, {"data_offsets", {begin, payload.size()}}};
        const auto offsetBegin = payload.size();
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(seqLen >> (8 * i)));
        header[prefix + "offset"] = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {offsetBegin, payload.size()}}};
    }
    return safetensors(header.dump(), payload);
}

} // namespace sonexa::test
