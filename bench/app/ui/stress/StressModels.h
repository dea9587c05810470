#pragma once

#include <filesystem>

namespace parlora::stress {

// The models a person's program runs on, of the published shapes with random weights, converted by
// the project's own converters: speech of the Whisper Base shape (width 512, 6 + 6 layers, 8 heads,
// the multilingual vocabulary of 51865), the speaker segmentation of segmentation-3.0 and the
// speaker embedding of wespeaker-voxceleb-resnet34-LM. Converted once per build folder (a few
// minutes) and copied into each run's home, where the program keeps the models it fetched.
// Thread rule: one thread.
class StressModels {
public:
    // Converts what the build folder does not hold yet; throws when a conversion fails.
    StressModels();
    // Places the speech and speaker models under the program's home `root` (its XDG folders).
    void placeInto(const std::filesystem::path& root) const;

private:
    std::filesystem::path speech_;
    std::filesystem::path speakers_;
};

} // namespace parlora::stress
