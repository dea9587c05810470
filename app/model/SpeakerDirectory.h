#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/model/FileIO.h"
#include "app/model/SerialWriter.h"
#include "app/model/VoicePrint.h"

namespace parlora {

// The recorder's memory of known voices across meetings: voice prints in
// <application support>/Parlora/voiceprints.json and display names by speaker label in
// speakers.json beside it. Every change rewrites voiceprints.json whole and atomically.
// A file that was not fully understood when it was read is copied aside before it is first
// replaced, so nothing learned earlier is lost to a damaged element.
// Thread rule: every member may be called from any thread. A change holds the lock only while it
// changes memory; the files are written outside it, one write per file at a time, so that a reader
// never waits for a disk.
class SpeakerDirectory {
public:
    using Clock = std::function<Date()>;
    using DisplayNames = std::map<std::string, std::string>;

    // `applicationSupport` is the folder that holds "Parlora"; both files are read here, once.
    explicit SpeakerDirectory(const std::filesystem::path& applicationSupport, Clock clock = {});

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::filesystem::path& legacyURL() const { return legacyURL_; }

    std::vector<VoicePrint> prints() const;
    DisplayNames legacyNames() const;

    std::optional<VoicePrint> enrolledSelfPrint() const;

    // Cosine of the two vectors in 32-bit floats; -1 for different lengths, 0 when the product
    // of the norms is 1e-6 or less.
    static float cosineSimilarity(std::span<const float> centroid, std::span<const float> embedding);

    // The most similar print (the earliest among equals) when its similarity reaches `threshold`.
    std::optional<VoicePrint> bestMatch(std::span<const float> embedding, float threshold) const;

    // Folds the embedding into the running mean of the print with that name (letter case ignored)
    // or appends a new print, then saves. An empty embedding changes nothing. An embedding with a
    // value that is not finite, or a mean that would not be, is refused (false, logged). True
    // when the change was made and written.
    [[nodiscard]] bool learnVoice(const std::string& name, std::span<const float> embedding, VoicePrint::Origin origin);

    // Removes every enrolledSelf print and saves; true when the file was written.
    [[nodiscard]] bool removeEnrolledSelf();
    // The same, in memory only: savePrints() writes it (for a caller that cannot wait for the disk).
    void forgetEnrolledSelf();
    // Writes voiceprints.json with every print as it is when the write has its turn; true when written.
    [[nodiscard]] bool savePrints(const ReplaceOptions& options = {});
    // Replaces every enrolledSelf print by one new print at the end and saves. Refuses (false,
    // logged) an empty embedding or one with a value that is not finite.
    [[nodiscard]] bool setEnrolledSelf(const std::string& name, std::span<const float> embedding);

    // Sets the display name of a speaker label and writes speakers.json atomically; true when written.
    [[nodiscard]] bool setLegacyName(const std::string& label, const std::string& displayName);
    // The same, in memory only: saveLegacyNames() writes it.
    void rememberLegacyName(const std::string& label, const std::string& displayName);
    // Writes speakers.json with every name as it is when the write has its turn; true when written.
    [[nodiscard]] bool saveLegacyNames(const ReplaceOptions& options = {});

    // Hand saveLegacyNames() or savePrints() to `writer`, each file under a key of its own, so that a
    // write not begun yet gives way to a later one; `done` hears io_error when the file was not written.
    void saveLegacyNamesThrough(SerialWriter& writer, SerialWriter::Done done = {});
    void savePrintsThrough(SerialWriter& writer, SerialWriter::Done done = {});

private:
    // Hands `save` to the writer under `key`.
    void submitSave(SerialWriter& writer, const char* key, bool (SpeakerDirectory::*save)(const ReplaceOptions&),
                    SerialWriter::Done done);
    void loadPrints();
    void loadLegacyNames();
    [[nodiscard]] bool learnVoiceInMemory(const std::string& name, std::span<const float> embedding, VoicePrint::Origin origin);
    [[nodiscard]] bool keepOriginalAside(const std::filesystem::path& file, bool& pending);

    std::filesystem::path fileURL_;
    std::filesystem::path legacyURL_;
    Clock clock_;
    mutable std::mutex mutex_;
    // Held by a file's write from the moment it takes the content until the file is in place.
    std::mutex printsWriteMutex_;
    std::mutex namesWriteMutex_;
    std::vector<VoicePrint> prints_;
    DisplayNames legacyNames_;
    bool printsFileNeedsBackup_ = false;
    bool namesFileNeedsBackup_ = false;
};

} // namespace parlora
