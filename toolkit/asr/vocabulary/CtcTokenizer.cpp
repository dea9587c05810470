/*
 * Opens the tokenizer of a CTC model folder and turns failures on the way into a
 * CtcTokenizer::Error with a kind and a readable message. Loading tests for tokenizer.json first,
 * then leaves the reading to BpeTokenizer and wraps whatever that throws.
 */
#include "toolkit/asr/vocabulary/CtcTokenizer.h"

#include "toolkit/shared/ml/MLModelConfigurationUtils.h"

namespace sonexa {

namespace {

// Rethrowing is the way to reach the message inside an exception_ptr. The pointer must not be
// null, as rethrowing a null one is undefined.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& fileURL) {
    return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + fileURL.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const std::filesystem::path& folder) {
    return Error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    return Error(Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + describe(underlying),
                 underlying);
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
    std::filesystem::path support;
    try {
        support = MLModelConfigurationUtils::applicationSupportDirectory();
    } catch (const std::exception&) {
        throw Error::applicationSupportNotFound();
    }
    return support / "Sonexa" / "Models" / "parakeet-ctc-110m-coreml";
}

CtcTokenizer CtcTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ignored;
    // This stands outside the try block, so the error arrives as tokenizerNotFound and is not
    // wrapped. A folder of that name fails the test too.
    if (!std::filesystem::is_regular_file(file, ignored)) throw Error::tokenizerNotFound(file);
    try {
        return CtcTokenizer(BpeTokenizer::load(folder));
    } catch (...) {
        // The original exception is kept, so a caller can rethrow it from underlying().
        throw Error::initializationFailed(std::current_exception());
    }
}

} // namespace sonexa
