/*
 * Reports diarizer failures through one exception type, so a handler tells them apart by kind
 * instead of by class. The static factories pair a kind with its payload text; a kind that has no
 * factory is built through the public constructor.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The error of the Sortformer diarizer: a kind, its payload and the description built from both.
class SortformerError : public std::runtime_error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    // Must stay non-explicit: the factories return braced lists, which an explicit constructor
    // would reject at compile time.
    SortformerError(Kind kind, std::string payload = {});

    static SortformerError modelLoadFailed(std::string text) { return {Kind::modelLoadFailed, std::move(text)}; }
    static SortformerError inferenceFailed(std::string text) { return {Kind::inferenceFailed, std::move(text)}; }
    static SortformerError invalidState(std::string text) { return {Kind::invalidState, std::move(text)}; }
    static SortformerError insufficientChunkLength(std::string text) {
        return {Kind::insufficientChunkLength, std::move(text)};
    }
    static SortformerError insufficientPredsLength(std::string text) {
        return {Kind::insufficientPredsLength, std::move(text)};
    }
    // Carries no text, so payload() is empty for this kind.
    static SortformerError notInitialized() { return SortformerError(Kind::notInitialized); }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

    static std::string describe(Kind kind, const std::string& payload);

private:
    Kind kind_;
    std::string payload_;
};

} // namespace sonexa
