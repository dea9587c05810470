#include "toolkit/asr/families/ctc/ARPALanguageModel.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "toolkit/asr/families/ctc/CtcText.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

ARPAError ARPAError::cannotOpen(std::string path) {
    const std::string description = "Cannot open ARPA file: " + path;
    return ARPAError(Kind::cannotOpen, std::move(path), description);
}

ARPAError::ARPAError(Kind kind, std::string path, const std::string& description)
    : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}

namespace {

constexpr size_t kChunkBytes = 65536;

// Streams a file line by line so a large model never sits in memory whole: one chunk plus the
// current partial line at most.
class ARPALineReader {
public:
    struct Line {
        std::string text; // trimmed; for an invalid line the raw bytes with U+FFFD in place of bad ones
        bool validUtf8 = true;
    };

    explicit ARPALineReader(FILE* fileHandle) : fileHandle_(fileHandle) {}
    ~ARPALineReader() { close(); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;


    // Lines are taken from an offset into the chunk; the consumed front is dropped once per chunk,
    // not once per line, so a file of short lines costs no more per byte than one of long lines.
    std::optional<Line> readLine() {
        for (;;) {
            const size_t newline = buffer_.find('\n', std::max(start_, scanned_));
            if (newline != std::string::npos) {
                std::string bytes = buffer_.substr(start_, newline - start_);
                start_ = newline + 1;
                return decode(std::move(bytes));
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            if (eof_) {
                if (buffer_.empty()) return std::nullopt;
                std::string bytes;
                bytes.swap(buffer_);
                scanned_ = 0;
                return decode(std::move(bytes));
            }
            char chunk[kChunkBytes];
            const size_t read = std::fread(chunk, 1, sizeof chunk, fileHandle_);
            // A read error ends the file as a short read would; what was read stays usable.
            if (read == 0) eof_ = true;
            else buffer_.append(chunk, read);
        }
    }

    void close() {
        if (fileHandle_ != nullptr) std::fclose(fileHandle_); // a failure to close changes nothing read
        fileHandle_ = nullptr;
    }

private:
    static Line decode(std::string bytes) {
        if (ctc_text::isValidUtf8(bytes)) return Line{ctc_text::trimWhitespaceAndNewlines(bytes), true};
        return Line{ctc_text::lossyUtf8(bytes), false};
    }

    FILE* fileHandle_;
    std::string buffer_;
    size_t start_ = 0;   // where the next line begins in buffer_
    size_t scanned_ = 0; // bytes of buffer_ already known to hold no newline
    bool eof_ = false;
};

// Locale-independent, whole field, no leading white space; a leading '+' is accepted as in decimal notation.
std::optional<float> parseNumber(std::string_view field) {
    if (field.empty()) return std::nullopt;
    std::string_view digits = field;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    }
    float value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

} // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& fileURL) {
    FILE* handle = std::fopen(fileURL.c_str(), "rb");
    if (handle == nullptr) throw ARPAError::cannotOpen(fileURL.string());
    ARPALineReader reader(handle);
    const AppLogger logger("ARPALanguageModel");

    ARPALanguageModel model;
    std::string section;
    while (auto line = reader.readLine()) {
        const std::string& text = line->text;
        // An undecodable line is one damaged line, not the end of the model: reading on keeps
        // everything after it instead of returning a silently truncated model.
        if (!line->validUtf8) {
            logger.warning("Skipping malformed ARPA line: " + text);
            continue;
        }
        if (text.empty()) continue;
        if (text.rfind("\\data\\", 0) == 0) continue;
        if (text == "\\end\\") break;
        if (text.front() == '\\') {
            section = text;
            continue;
        }
        if (text.rfind("ngram ", 0) == 0) continue;

        const auto fields = splitTabs(text);
        const auto logProb10 = parseNumber(fields[0]);
        if (!logProb10) {
            logger.warning("Skipping malformed ARPA line: " + text);
            continue;
        }
        const float logProb = *logProb10 * ln10;
        if (section == "\\1-grams:" && fields.size() >= 2) {
            const auto backoff = fields.size() >= 3 ? parseNumber(fields[2]) : std::nullopt;
            model.unigrams[std::string(fields[1])] = Entry{logProb, backoff ? *backoff * ln10 : 0.0f};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            const auto backoff = fields.size() >= 4 ? parseNumber(fields[3]) : std::nullopt;
            model.bigrams[std::string(fields[1])][std::string(fields[2])] =
                Entry{logProb, backoff ? *backoff * ln10 : 0.0f};
        }
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& previousWord) const {
    if (previousWord) {
        const auto row = bigrams.find(*previousWord);
        if (row != bigrams.end()) {
            const auto entry = row->second.find(word);
            if (entry != row->second.end()) return entry->second.logProb;
        }
    }
    float backoff = 0;
    if (previousWord) {
        const auto previous = unigrams.find(*previousWord);
        if (previous != unigrams.end()) backoff = previous->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : oovLogProb);
}

} // namespace sonexa
