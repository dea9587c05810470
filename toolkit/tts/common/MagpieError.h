#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The Magpie synthesizer's error. The NumPy array reader raises invalidNpyFile; the synthesizer adds
// its own cases here.
class MagpieError : public std::runtime_error {
public:
    enum class Kind { invalidNpyFile };

    static MagpieError invalidNpyFile(std::string path, std::string reason) {
        return MagpieError(Kind::invalidNpyFile, std::move(path), std::move(reason));
    }

    Kind kind() const { return kind_; }
    // invalidNpyFile: the file's name as the caller gave it, and what is wrong with it.
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

    static std::string describe(Kind kind, const std::string& path, const std::string& reason);

private:
    MagpieError(Kind kind, std::string path, std::string reason)
        : std::runtime_error(describe(kind, path, reason)), kind_(kind), path_(std::move(path)),
          reason_(std::move(reason)) {}
    Kind kind_;
    std::string path_;
    std::string reason_;
};

} // namespace sonexa
