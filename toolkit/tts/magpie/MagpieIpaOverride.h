#pragma once

#include <string>
#include <variant>
#include <vector>

// Cuts a text into plain runs and inline IPA sections written between two "|". There is no escape:
// every bar opens or closes a section; an unclosed section is plain text, bar included.
// Thread rule: pure function.
namespace sonexa::MagpieIpaOverride {

struct Segment {
    enum class Kind { text, ipa };
    Kind kind = Kind::text;
    std::string text;                // kind text: the run exactly as written, untrimmed
    std::vector<std::string> tokens; // kind ipa: the section split at whitespace

    static Segment plain(std::string text) { return {Kind::text, std::move(text), {}}; }
    static Segment ipa(std::vector<std::string> tokens) { return {Kind::ipa, {}, std::move(tokens)}; }
    bool operator==(const Segment&) const = default;
};

std::vector<Segment> parse(const std::string& text);

} // namespace sonexa::MagpieIpaOverride
