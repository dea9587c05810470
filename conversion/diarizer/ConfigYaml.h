#pragma once

#include <map>
#include <optional>
#include <string>

namespace diarizerconvert {

// The scalars of a YAML configuration under their dotted key paths ("model.lstm.hidden_size";
// sequence items are numbered, "task.classes.0"). Enough for a published config.yaml, which is
// nested mappings of numbers, flags and names.
// Thread rule: immutable after parsing.
class ConfigYaml {
public:
    // Throws CheckpointError naming `source` and the line of a syntax error.
    static ConfigYaml parse(const std::string& text, const std::string& source);
    // Scalars already under their dotted paths, read the same way (a checkpoint's saved settings).
    static ConfigYaml fromScalars(std::map<std::string, std::string> scalars, std::string source);

    std::optional<std::string> scalar(const std::string& path) const;
    // The value as a whole number, `fallback` when absent; CheckpointError naming the key otherwise.
    long long integer(const std::string& path, long long fallback) const;
    double number(const std::string& path, double fallback) const;
    bool flag(const std::string& path, bool fallback) const;
    const std::string& source() const { return source_; }

private:
    std::map<std::string, std::string> scalars_;
    std::string source_;
};

} // namespace diarizerconvert
