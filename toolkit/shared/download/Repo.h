#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

// One model repository (or one variant folder of a repository) on the model hub, with the
// names the toolkit derives from it. Thread rule: an immutable value.
class Repo {
public:
    enum Case : std::uint8_t {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetCtcZhCn,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming1120,
        nemotronStreaming560,
        nemotronStreaming160,
        nemotronStreaming80,
        diarizer,
        kokoro,
        kokoroAne,
        sortformer,
        lseend,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
        multilingualG2p,
        parakeetTdtCtc110m,
        cosyvoice3,
        cohereTranscribeCoreml,
        magpieTts,
        styleTts2,
    };

    constexpr Repo(Case value) : value_(value) {}

    // Exact, case-sensitive match against the raw values.
    static std::optional<Repo> fromRawValue(std::string_view raw);
    static const std::vector<Repo>& allCases();

    Case value() const { return value_; }
    // "Tidewell/" + name().
    std::string rawValue() const;
    // The raw value without the owner; includes the variant part.
    std::string name() const;
    // The hub repository to talk to: the raw value without its variant part.
    std::string remotePath() const;
    // The folder inside the hub repository that holds the variant's files.
    std::optional<std::string> subPath() const;
    // The local folder below the models root; may hold one "/".
    std::string folderName() const;

    bool operator==(const Repo& other) const = default;

private:
    Case value_;
};

} // namespace sonexa

template <>
struct std::hash<sonexa::Repo> {
    size_t operator()(const sonexa::Repo& repo) const noexcept { return std::hash<std::string>{}(repo.rawValue()); }
};
