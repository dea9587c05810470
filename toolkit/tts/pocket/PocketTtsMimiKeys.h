#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLModelDescription.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// The Mimi decoder's audio output and, for every streaming-state input, the output that returns its
// next value: a same-named output first, else the next unused output of the same shape in
// trailing-number order.
// Thread rule: a plain value; discovery is a pure function of the model description.
struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping;
    std::map<std::string, std::vector<std::int64_t>> stateShapes;

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    static const std::vector<std::string>& stateNames();
    static PocketTtsMimiKeys discover(const platform::MLModelDescription& description);
    static PocketTtsMimiKeys discover(const platform::MLModel& model);
};

std::string shapeText(const std::vector<std::int64_t>& shape);

} // namespace sonexa
