/*
 * Turns the "vocab" object of a JSON file into an in-memory table from symbol to id and hands out
 * copies of it. getVocabulary compares the path the table came from with the path in use now; on a
 * first call or a mismatch it runs loadLocked, which fetches the file if absent, reads it, gives
 * the text to parse and then replaces the stored state. loadLocked relies on its caller holding
 * the mutex, while parse touches no instance state. Bad content and failed reads are logged and
 * thrown as TTSError.
 */
#include "toolkit/tts/kokoro/KokoroVocabulary.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "toolkit/shared/download/AssetDownloader.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"

namespace sonexa {

namespace {

// A float without a fractional part counts as integral, so 5.0 passes and 5.5 does not.
bool isIntegral(const nlohmann::json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return true;
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && std::trunc(number) == number;
}

// The id truncated toward zero, when it is a finite number inside the 32-bit range.
std::optional<std::int32_t> idOf(const nlohmann::json& value) {
    double number;
    // Unsigned comes first because is_number_integer is also true for unsigned values:
    // 18446744073709551615 read as int64 would wrap to -1 and pass the range check below.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(unsignedValue);
    }
    if (value.is_number_integer()) {
        const auto integer = value.get<std::int64_t>();
        if (integer < std::numeric_limits<std::int32_t>::min() || integer > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(integer);
    }
    // Truncating before the range check keeps 2147483647.9 as 2147483647. The check must precede
    // the cast, since converting an out-of-range double to an integer is undefined behaviour.
    number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

std::string reasonOf(const std::exception& error) { return error.what(); }

} // namespace

KokoroVocabulary::KokoroVocabulary() : logger_("com.sonexa.tts", "KokoroVocabulary") {}

KokoroVocabulary& KokoroVocabulary::shared() {
    static KokoroVocabulary instance;
    return instance;
}

KokoroVocabulary::Parsed KokoroVocabulary::parse(const std::string& text, const AppLogger& logger) {
    // With exceptions turned off, malformed text gives a discarded value, so broken JSON and a
    // non-object root share one error path.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        logger.error("Unexpected vocabulary JSON structure");
        throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
    }
    const auto vocab = document.find("vocab");
    if (document.empty() || vocab == document.end() || !vocab->is_object()) {
        logger.error("Missing 'vocab' key in vocabulary JSON");
        throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
    }
    // The shape affects just the log line; both shapes go through the same conversion below. {"a":
    // 1, "b": 2.5} is a "generic map" and still stores b as 2, while an empty "vocab" object
    // counts as an "integer map".
    bool integerMap = true;
    for (const auto& item : vocab->items())
        if (!isIntegral(item.value())) {
            integerMap = false;
            break;
        }
    Parsed parsed;
    parsed.shape = integerMap ? "integer map" : "generic map";
    parsed.table.reserve(vocab->size());
    for (const auto& item : vocab->items()) {
        // Entries that are not numbers are skipped silently, and idOf relies on this check.
        if (!item.value().is_number()) continue;
        if (const auto id = idOf(item.value()))
            parsed.table[item.key()] = *id;
        else
            logger.warning("Dropping vocabulary entry '" + item.key() + "': id outside the 32-bit range");
    }
    return parsed;
}

// Creating the folder and resolving the address happen outside the try, so their exceptions reach
// the caller as they are; what the transfer throws becomes downloadFailed. The destination has to
// match currentFile for the same cache folder, or loadLocked would not find the file.
void KokoroVocabulary::downloadVocabulary(const std::filesystem::path& cacheFolder) {
    const auto folder = cacheFolder / TtsConstants::modelsFolderName / "kokoro";
    std::filesystem::create_directories(folder);
    const auto destination = folder / "vocab_index.json";
    const std::string address = ModelRegistry::resolveModel(TtsConstants::kokoroRepository, "vocab_index.json");
    try {
        AssetDownloader::Descriptor descriptor;
        descriptor.description = "vocab_index.json";
        descriptor.remoteURL = address;
        descriptor.destinationURL = destination;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::writeData);
        AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger_);
    } catch (const std::exception& error) {
        logger_.error("Failed to download vocabulary: " + reasonOf(error));
        throw TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + reasonOf(error));
    }
}

// Worked out anew on each call, which is how getVocabulary notices a changed cache folder.
std::filesystem::path KokoroVocabulary::currentFile() {
    return TtsResourceDownloader::cacheDirectory() / TtsConstants::modelsFolderName / "kokoro" / "vocab_index.json";
}

// The caller must hold mutex_. It is not recursive, so calling a public method that locks from
// here would deadlock.
void KokoroVocabulary::loadLocked() {
    const auto cache = TtsResourceDownloader::cacheDirectory();
    const auto file = currentFile();
    if (!std::filesystem::exists(file)) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        downloadVocabulary(cache);
    }
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // A failed open is caught here. An empty file passes with empty text and is then rejected
        // by parse as an unexpected format.
        if (!in || in.bad()) {
            const std::string reason = "The file “vocab_index.json” couldn’t be opened.";
            logger_.error("Failed to read vocabulary at " + file.string() + ": " + reason);
            throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + reason);
        }
        text = buffer.str();
    }
    // Parsing into a local first means that a throw leaves the previous table, flag and path
    // untouched.
    Parsed parsed = parse(text, logger_);
    vocabulary_ = std::move(parsed.table);
    isLoaded_ = true;
    loadedFrom_ = file;
    logger_.info("Loaded " + std::to_string(vocabulary_.size()) + " vocabulary entries from " + parsed.shape);
}

// Reads the file again even when a table is loaded, which picks up content changed under the same
// path; getVocabulary compares paths alone and would keep the old table.
void KokoroVocabulary::loadVocabulary() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

KokoroVocabulary::Table KokoroVocabulary::getVocabulary() {
    std::lock_guard lock(mutex_);
    if (!isLoaded_ || loadedFrom_ != currentFile()) loadLocked();
    return vocabulary_;
}

bool KokoroVocabulary::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

// Does not trigger a load, so the copy is empty until one has succeeded.
KokoroVocabulary::Table KokoroVocabulary::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

} // namespace sonexa
