/*
 * Turns token ids into readable text by joining their pieces first and replacing word markers
 * afterwards.
 */
#include "toolkit/asr/offline/TokenText.h"

namespace sonexa {

std::string tokensToText(const std::vector<std::int64_t>& tokenIds,
                         const std::unordered_map<std::int64_t, std::string>& vocabulary) {
    static const std::string marker = "\u2581";
    std::string joined;
    // Ids without a vocabulary entry add nothing and raise no error.
    for (const auto id : tokenIds)
        if (const auto found = vocabulary.find(id); found != vocabulary.end()) joined += found->second;
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            // Other bytes are copied one by one, which keeps multi-byte characters intact.
            text += joined[i++];
        }
    }
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or only blanks gives an empty string.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace sonexa
