#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/services/speech/SpeechEngine.h"
#include "platform/audio/AudioLoader.h"

namespace shelltest {

// Transcribes every file into one line once it is allowed to; before that it fails like a missing model.
class RecoveryEngine final : public parlora::SpeechEngine {
public:
    std::atomic<bool> ready{false};
    std::vector<auralex::TranscriptionResult> transcribeFile(const std::filesystem::path& path,
                                                             const auralex::DecodingOptions&, std::stop_token) override {
        if (!ready) throw std::runtime_error("Modell fehlt");
        {
            const std::size_t frames = platform::readMono16k(path).size();
            std::lock_guard lock(mutex_);
            framesRead_[path] = frames;
        }
        std::vector<auralex::TranscriptionSegment> segments(1);
        segments[0].start = 0, segments[0].end = 1, segments[0].text = " Aus " + path.filename().string();
        return {auralex::TranscriptionResult("", segments, "de")};
    }
    std::vector<auralex::TranscriptionResult> transcribeSamples(const std::vector<float>&, const auralex::DecodingOptions&,
                                                                std::stop_token) override {
        return {};
    }
    // The frames the last transcription of `file` read from it, as the real engine reads them; none
    // when it was never transcribed.
    std::optional<std::size_t> framesRead(const std::filesystem::path& file) const {
        std::lock_guard lock(mutex_);
        const auto found = framesRead_.find(file);
        return found == framesRead_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::size_t> framesRead_;
};

} // namespace shelltest
