/*
 * Wraps PCRE2's 8-bit interface: the constructor compiles the pattern once, and both searches run
 * it through one helper that copies the groups out as strings. Each search makes its own match
 * data, so concurrent calls share only the compiled code, which matching does not change.
 */
#include "app/services/llm/PcreRegex.h"

// Must stand before the include: it selects the byte-wide functions, so offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace parlora {

struct PcreRegex::Impl {
    pcre2_code* code = nullptr;
};

PcreRegex::PcreRegex(const std::string& pattern) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                    reinterpret_cast<const char*>(message));
    }
}

PcreRegex::~PcreRegex() { pcre2_code_free(impl_->code); }

namespace {

struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

// One match at or after `start`; `end` receives where it ended. Resource limits count as a miss: a
// pathological answer must never bring the program down.
std::optional<PcreRegex::Match> matchFrom(const pcre2_code* code, std::string_view text, PCRE2_SIZE start,
                                          MatchData& md, PCRE2_SIZE& matchStart, PCRE2_SIZE& matchEnd) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.data, nullptr);
    // Negative results cover both "no match" and errors.
    if (rc <= 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    uint32_t groups = pcre2_get_ovector_count(md.data);
    PcreRegex::Match m;
    for (uint32_t g = 0; g < groups; ++g) {
        // rc is one more than the highest group that matched. For "(a)|(b)|(c)" on "b" it is 3:
        // group 1 is unset, group 2 is "b", and group 3 lies beyond rc.
        if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET)
            m.emplace_back(std::nullopt);
        else
            m.emplace_back(std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    }
    matchStart = ov[0];
    matchEnd = ov[1];
    return m;
}

} // namespace

std::vector<PcreRegex::Match> PcreRegex::allMatches(std::string_view text) const {
    std::vector<Match> out;
    MatchData md(impl_->code);
    PCRE2_SIZE start = 0, from = 0, to = 0;
    while (start <= text.size()) {
        auto m = matchFrom(impl_->code, text, start, md, from, to);
        if (!m) break;
        out.push_back(std::move(*m));
        // An empty match moves on by one byte, or the loop would find it forever: "a*" on "baa"
        // gives "", "aa" and, at the end, "".
        start = to > from ? to : to + 1;
    }
    return out;
}

std::optional<PcreRegex::Match> PcreRegex::firstMatch(std::string_view text) const {
    MatchData md(impl_->code);
    PCRE2_SIZE from = 0, to = 0;
    return matchFrom(impl_->code, text, 0, md, from, to);
}

} // namespace parlora
