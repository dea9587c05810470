#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/asr/vocabulary/BpeTokenizer.h"

namespace sonexa {

// The CTC model's tokenizer: loads "tokenizer.json" from the CTC model folder and encodes terms.
// Thread rule: immutable after loading; encode from any number of threads.
class CtcTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        static Error tokenizerNotFound(const std::filesystem::path& fileURL);
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        static Error initializationFailed(std::exception_ptr underlying);
        static Error applicationSupportNotFound();
        Kind kind() const { return kind_; }
        std::exception_ptr underlying() const { return underlying_; }
        std::string errorDescription() const { return what(); }

    private:
        Error(Kind kind, const std::string& description, std::exception_ptr underlying = nullptr)
            : std::runtime_error(description), kind_(kind), underlying_(std::move(underlying)) {}
        Kind kind_;
        std::exception_ptr underlying_;
    };

    // <data folder>/Sonexa/Models/parakeet-ctc-110m-coreml; throws applicationSupportNotFound.
    static std::filesystem::path defaultModelDirectory();
    // Throws tokenizerNotFound, or initializationFailed wrapping any error of reading the file.
    static CtcTokenizer load(const std::filesystem::path& folder);
    static CtcTokenizer load() { return load(defaultModelDirectory()); }

    std::vector<std::int64_t> encode(const std::string& text) const { return bpeTokenizer_->encode(text); }
    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> tokenizer) : bpeTokenizer_(std::move(tokenizer)) {}
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

} // namespace sonexa
