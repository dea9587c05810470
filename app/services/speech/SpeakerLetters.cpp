#include "app/services/speech/SpeakerLetters.h"

#include <algorithm>

namespace parlora {

std::string speakerLetters(std::int64_t index) {
    index = std::max<std::int64_t>(index, 0);
    std::string letters;
    // Bijective base 26: each step takes the last letter off and moves one "digit" up.
    while (true) {
        letters.push_back(char('A' + index % 26));
        if (index < 26) break;
        index = index / 26 - 1;
    }
    std::reverse(letters.begin(), letters.end());
    return letters;
}

} // namespace parlora
