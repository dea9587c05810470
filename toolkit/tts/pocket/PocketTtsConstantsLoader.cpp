/*
 * Reads a language's constants and its voices from the constants_bin folder, refusing content
 * whose size or structure does not fit. load takes two float tables and the tokenizer model.
 * loadVoice cleans the voice name, finds the matching file and passes it to readVoiceSnapshot,
 * which gets a map of checked byte ranges from parseSafetensors and copies each layer's cache and
 * offset out of them. Bad content is reported as a LoadError, an unreadable file as a
 * filesystem_error. Nothing but the logger is kept between calls.
 */
#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"

namespace sonexa::PocketTtsConstantsLoader {

namespace {

namespace fs = std::filesystem;
using Error = LoadError;

const AppLogger& logger() {
    // Built on first use; C++ makes the initialisation of a function-local static thread-safe.
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

std::vector<std::uint8_t> readAll(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // load and loadVoice test for existence first, so through them this error means a file that is
    // there but cannot be opened.
    if (!stream) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

std::vector<float> floatsOf(const std::uint8_t* data, std::size_t count) {
    std::vector<float> values(count);
    // memcpy copes with any alignment, which matters because a tensor can start anywhere in the
    // file buffer. The bytes are taken in the machine's own order. For a count of 0 the copy is
    // skipped, as the vector's data pointer may then be null.
    if (count) std::memcpy(values.data(), data, count * 4);
    return values;
}

std::vector<float> readFloatFile(const fs::path& path, std::int64_t expected, const std::string& name) {
    if (!fs::exists(path)) throw Error::fileNotFound(name);
    const auto bytes = readAll(path);
    const auto count = static_cast<std::int64_t>(bytes.size() / 4);
    // expected counts floats, not bytes: the 32 values of bos_emb take 128 bytes.
    if (count != expected) throw Error::invalidSize(name, expected, count);
    return floatsOf(bytes.data(), static_cast<std::size_t>(count));
}

std::vector<float> readFloatRows(const fs::path& path, std::int64_t width, const std::string& name) {
    if (!fs::exists(path)) throw Error::fileNotFound(name);
    const auto bytes = readAll(path);
    const auto count = static_cast<std::int64_t>(bytes.size() / 4);
    // The number of rows is free, but each must be complete: with a width of 1024, 2048 floats
    // make two rows while 1500 are refused. The separate size test is needed because a count of 0
    // would pass the remainder test.
    if (bytes.size() < 4 || count % width != 0) throw Error::invalidSize(name, width, count);
    return floatsOf(bytes.data(), static_cast<std::size_t>(count));
}

std::string indexList(const std::set<std::int64_t>& indices) {
    return shapeText(std::vector<std::int64_t>(indices.begin(), indices.end()));
}

// Accepts an optional sign followed by digits up to the end of the text. Anything else gives
// nullopt, and readVoiceSnapshot then ignores that tensor. "-1" does parse here, but it fails
// later, when the layer indices must count up from 0.
std::optional<std::int64_t> parseLayerIndex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text.front() == '-' || text.front() == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Asks whether value * 10 plus the digit would pass the maximum, rearranged so that the
        // test itself cannot overflow; signed overflow would be undefined behaviour.
        if (value > (std::numeric_limits<std::int64_t>::max() - (text[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return text.front() == '-' ? -value : value;
}

} // namespace

// Base classes are initialised before members, so runtime_error has copied the text before text_
// moves from it.
LoadError::LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual)
    : std::runtime_error(text), kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}

// Loads the parts in turn and stops at the first failure, so a caller never receives a partly
// filled bundle.
PocketTtsConstantsBundle load(const fs::path& languageDirectory) {
    const auto constants = languageDirectory / "constants_bin";
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = readFloatFile(constants / "bos_emb.bin", 32, "bos_emb");
    bundle.textEmbedTable = readFloatRows(constants / "text_embed_table.bin", 1024, "text_embed_table");
    const auto tokenizerPath = constants / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) throw Error::fileNotFound("tokenizer.model");
    const auto bytes = readAll(tokenizerPath);
    try {
        bundle.tokenizer = SentencePieceTokenizer(bytes);
    } catch (const SentencePieceProto::ParseError& error) {
        throw Error::tokenizerLoadFailed(error.what());
    }
    logger().info("Loaded PocketTTS constants from " + languageDirectory.filename().string());
    return bundle;
}

// The layout is an 8-byte header length, a JSON header and then the tensor data. data_offsets
// count from the end of the header, while the returned byteOffset counts from the start of bytes:
// with a 100-byte header, offsets [0, 8] become byteOffset 108 and byteCount 8. The result holds
// positions, not data, so the caller must keep bytes to read the tensors.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::span<const std::uint8_t> bytes, const std::string& name) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    const std::string file = name + ".safetensors";
    if (size < 8) throw Error::invalidSize(file + ": too small", 8, size);
    std::uint64_t headerLength = 0;
    // The length is little-endian, so the loop starts at the highest byte; this works on a machine
    // of either byte order. Bytes 0x10, 0x01 and six zeros give 0x0110, or 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[static_cast<std::size_t>(i)];
    constexpr auto intMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Must come before the cast to a signed type, which would make such a length negative and let
    // it through the header overflow test below.
    if (headerLength > intMax)
        throw Error::invalidSize(file + ": header length " + std::to_string(headerLength) + " exceeds Int.max",
                                 std::numeric_limits<std::int64_t>::max(), size);
    const auto n = static_cast<std::int64_t>(headerLength);
    // size is at least 8 here, so the subtraction cannot go negative, whereas 8 + n could overflow
    // for a huge n.
    if (n > size - 8) throw Error::invalidSize(file + ": header overflow", size, n);
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + n);
    } catch (const nlohmann::json::exception& error) {
        throw Error::malformed(file + ": header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw Error::malformed(file + ": header is not a JSON object");
    const std::int64_t dataStart = 8 + n;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, value] : header.items()) {
        // Metadata and entries that are not objects are passed over, but an object that lacks a
        // required field makes the whole file malformed.
        if (key == "__metadata__" || !value.is_object()) continue;
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            throw Error::malformed(file + ": malformed entry '" + key + "'");
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            if (!dimension.is_number()) throw Error::malformed(file + ": bad shape for '" + key + "'");
            tensor.shape.push_back(dimension.get<std::int64_t>());
        }
        const auto& first = (*offsets)[0];
        const auto& second = (*offsets)[1];
        if (!first.is_number() || !second.is_number()) throw Error::malformed(file + ": bad offsets for '" + key + "'");
        // Offsets that are negative, fractional or past any signed 64-bit position would let a read leave
        // the file; they are refused before any arithmetic on them.
        const auto whole = [](const nlohmann::json& number) -> std::optional<std::int64_t> {
            // The JSON library stores non-negative integers as unsigned, so they are range-checked
            // before the conversion. The integer branch further down then receives the negative
            // ones, which are refused after the lambda. A number written as 8.0 counts as floating
            // point and gives nullopt.
            if (number.is_number_unsigned()) {
                const auto value = number.get<std::uint64_t>();
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
                return static_cast<std::int64_t>(value);
            }
            if (number.is_number_integer()) return number.get<std::int64_t>();
            return std::nullopt;
        };
        const auto begin = whole(first);
        const auto end = whole(second);
        if (!begin || !end || *begin < 0 || *end < 0)
            throw Error::malformed(file + ": bad offsets for '" + key + "'");
        // Equal offsets are allowed and describe an empty tensor.
        if (*end < *begin) throw Error::invalidSize(file + ": negative span for '" + key + "'", *begin, *end);
        // Since begin is not above end, testing end alone bounds both. The sum in the error is
        // capped because dataStart + end could overflow for a very large end.
        if (*end > size - dataStart)
            throw Error::invalidSize(file + ": tensor '" + key + "' overflows file", size,
                                     *end > std::numeric_limits<std::int64_t>::max() - dataStart
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : dataStart + *end);
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors[key] = std::move(tensor);
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot readVoiceSnapshot(const fs::path& path, const std::string& name) {
    const auto bytes = readAll(path);
    const auto tensors = parseSafetensors(bytes, name);
    const std::string file = name + ".safetensors";
    static constexpr std::string_view prefix = "transformer.layers.";
    // The pointers refer to values inside tensors, which is const and outlives both maps. std::map
    // also keeps its keys sorted, so the loops below visit layers in ascending order.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    for (const auto& [tensorName, tensor] : tensors) {
        if (!tensorName.starts_with(prefix)) continue;
        // For "transformer.layers.3.self_attn/cache" the rest is "3.self_attn/cache", which splits
        // at the dot into index 3 and the suffix ".self_attn/cache". Names that do not fit this
        // pattern are ignored.
        const std::string_view rest = std::string_view(tensorName).substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = parseLayerIndex(rest.substr(0, dot));
        if (!index) continue;
        const auto suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache")
            caches[*index] = &tensor;
        else if (suffix == ".self_attn/offset")
            offsets[*index] = &tensor;
    }
    if (caches.empty()) throw Error::invalidSize(file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::set<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& entry : caches) cacheIndices.insert(entry.first);
    for (const auto& entry : offsets) offsetIndices.insert(entry.first);
    // Every layer needs both tensors; this equality is what guarantees that offsets.at(index)
    // below finds an entry.
    if (cacheIndices != offsetIndices)
        throw Error::malformed(file + ": cache/offset layer indices differ (caches: " + indexList(cacheIndices) +
                               ", offsets: " + indexList(offsetIndices) + ")");
    // The indices must run 0, 1, 2 and so on, so that a layer's place in snapshot.layers is its
    // number. With layers 0, 1 and 3, the loop stops at position 2 on finding index 3.
    std::int64_t position = 0;
    for (const auto index : cacheIndices) {
        if (index != position)
            throw Error::invalidSize(file + ": layer indices not contiguous (gap at " + std::to_string(position) + ")",
                                     position, index);
        ++position;
    }
    // Layer 0 is sure to exist after the check above. Its shape must be [2, 1, length, 16, 64];
    // the length is free, but the other layers must match it exactly, because the snapshot keeps a
    // single cacheSeqLen.
    const auto& firstShape = caches.at(0)->shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 || firstShape[4] != 64)
        throw Error::malformed(file + ": unexpected cache shape " + shapeText(firstShape));
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [index, cache] : caches) {
        const auto layer = std::to_string(index);
        if (cache->shape != firstShape)
            throw Error::malformed(file + ": cache shape mismatch at layer " + layer + " (" + shapeText(cache->shape) +
                                   " vs " + shapeText(firstShape) + ")");
        if (cache->dtype != "F32") throw Error::malformed(file + ": layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
        const auto* offset = offsets.at(index);
        if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1})
            throw Error::malformed(file + ": layer " + layer + " offset shape/dtype unexpected (" + shapeText(offset->shape) +
                                   ", " + offset->dtype + ")");
        // The dtype and shape are only what the header states, and nothing ties them to the byte
        // span. The span is therefore tested as well, since the memcpy below reads eight bytes
        // from it.
        if (offset->byteCount < 8)
            throw Error::invalidSize(file + ": layer " + layer + " offset holds " + std::to_string(offset->byteCount) +
                                         " bytes",
                                     8, offset->byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // The values are copied, so the snapshot stays valid after bytes is destroyed on return.
        entry.cache = floatsOf(bytes.data() + cache->byteOffset, static_cast<std::size_t>(cache->byteCount / 4));
        std::memcpy(&entry.offset, bytes.data() + offset->byteOffset, 8);
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

// Keeps letters, characters with a numeric type and underscores and drops the rest, so "my-voice
// 2" becomes "myvoice2". Dots and slashes go too, which means the name cannot lead loadVoice out
// of the constants_bin folder. Different inputs can end up as the same name.
std::string cleanVoiceName(const std::string& voiceName) {
    std::string clean;
    for (const auto& character : UnicodeText::codePointTexts(voiceName)) {
        std::size_t position = 0;
        const auto scalar = UnicodeText::nextCodePoint(character, position);
        if (character == "_" || UnicodeText::isAlphabetic(scalar) || UnicodeText::hasNumericType(scalar)) clean += character;
    }
    return clean;
}

PocketTtsVoiceData loadVoice(const std::string& voiceName, const fs::path& languageDirectory) {
    const auto clean = cleanVoiceName(voiceName);
    // Without this test, a name made only of dropped characters would look for a file called just
    // ".safetensors". The error quotes the original name, as the cleaned one is empty.
    if (clean.empty()) throw Error::fileNotFound("invalid voice name: " + voiceName);
    const auto file = languageDirectory / "constants_bin" / (clean + ".safetensors");
    if (!fs::exists(file)) throw Error::fileNotFound(clean + ".safetensors");
    auto snapshot = readVoiceSnapshot(file, clean);
    logger().info("Loaded PocketTTS voice '" + clean + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = std::move(snapshot);
    return voice;
}

} // namespace sonexa::PocketTtsConstantsLoader
