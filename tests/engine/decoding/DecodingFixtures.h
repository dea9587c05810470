/*
 * Supplies the decoding tests with model paths, a shared tokenizer and small helpers for building
 * and reading logits. A test usually makes logits with halfLogits, passes them to the code under
 * test and compares suppressedIds with a list put together by hand or from range.
 */
#pragma once

#include "engine/core/BPETokenizer.h"
#include "engine/core/WhisperError.h"
#include "engine/core/WhisperTokenizerWrapper.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "testing/TestPaths.h"
#include "tools/modelgen/families/DecoderScript.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace testsupport {

namespace ds = decoderscript;

inline std::filesystem::path scriptedModels() { return testsupport::testModelsDir() / "engine-decoding" / "scripted"; }
inline std::filesystem::path repetitiveModels() {
    return testsupport::testModelsDir() / "engine-decoding" / "repetitive";
}

// The scripted models' tokenizer: byte tokens, the script's words, Whisper's control and timestamp tokens.
inline std::shared_ptr<const auralex::WhisperTokenizer> scriptTokenizer() {
    // Loaded on first use and then shared by later callers in the same process, which is possible
    // because it is const.
    static const auto tokenizer =
        std::make_shared<auralex::WhisperTokenizerWrapper>(auralex::BPETokenizer::load(scriptedModels()), scriptedModels());
    return tokenizer;
}

// Float16 logits [1, 1, size], every score `fill`, then the given (id, score) pairs.
inline std::shared_ptr<platform::MLMultiArray> halfLogits(int64_t size, float fill,
                                                          const std::vector<std::pair<int64_t, float>>& scores = {}) {
    auto logits = vantor::makeMultiArray({1, 1, size}, platform::MLMultiArrayDataType::float16, static_cast<platform::Float16>(fill));
    // The leading dimensions are 1, so the flat index equals the token id. A later pair with the
    // same id overwrites an earlier one.
    for (const auto& [id, score] : scores) logits->setValue(id, score);
    return logits;
}

// The ids whose score is minus infinity.
inline std::vector<int64_t> suppressedIds(const platform::MLMultiArray& logits) {
    // Ids come out in ascending order, so expected lists must be sorted too. NaN and plus infinity
    // do not count as suppressed.
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < logits.count(); ++i)
        if (std::isinf(logits.value(i)) && logits.value(i) < 0) ids.push_back(i);
    return ids;
}

// The end is excluded, and `from` at or above `to` gives an empty list.
inline std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> ids;
    for (int64_t i = from; i < to; ++i) ids.push_back(i);
    return ids;
}

} // namespace testsupport
