#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
// Both files are written by a SerialWriter (the root's, or one of the directory's own), each write
// as data: the file's bytes as they were when it was asked for, so that the writer alone decides
// whether to sync, and no lock of the directory is held while the disk works.
// Thread rule: every member may be called from any thread. A change holds the lock only while it
// changes memory; the saves that say whether they were written wait for the writer, never on the
// UI thread.
class SpeakerDirectory {
public:
    using Clock = std::function<Date()>;
    using DisplayNames = std::map<std::string, std::string>;
    // The state of a file that the disk does not hold yet while a write of it is still on its way
    // (what the last run's quit left: AppServices::notYetOnDisk); nothing: the file's content is the latest.
    using NotYetOnDisk = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

    // `applicationSupport` is the folder that holds "Parlora"; both files are read here, once, each
    // from what `notYetOnDisk` gives for it where it gives something readable. The
    // files are written through `writer` (which must outlive the directory's last save), or through
    // a writer of the directory's own when there is none.
    explicit SpeakerDirectory(const std::filesystem::path& applicationSupport, Clock clock = {},
                              SerialWriter* writer = nullptr, const NotYetOnDisk& notYetOnDisk = {});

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
    // Writes voiceprints.json with every print as it is now; true once written (or once a later write
    // that holds it is).
    [[nodiscard]] bool savePrints();
    // Replaces every enrolledSelf print by one new print at the end and saves. Refuses (false,
    // logged) an empty embedding or one with a value that is not finite.
    [[nodiscard]] bool setEnrolledSelf(const std::string& name, std::span<const float> embedding);

    // Sets the display name of a speaker label and writes speakers.json atomically; true when written.
    [[nodiscard]] bool setLegacyName(const std::string& label, const std::string& displayName);
    // The same, in memory only: saveLegacyNames() writes it.
    void rememberLegacyName(const std::string& label, const std::string& displayName);
    // Writes speakers.json with every name as it is now; true once written.
    [[nodiscard]] bool saveLegacyNames();

    // The same without waiting: the file goes to the directory's writer under a key of its own, so
    // that a write not begun yet gives way to a later one, and one the disk refused is tried again
    // until it lands; `done` hears as SerialWriter::Done does.
    void saveLegacyNamesLater(SerialWriter::Done done = {});
    void savePrintsLater(SerialWriter::Done done = {});

private:
    enum class Target { prints, names };
    // The writes asked for of one file, counted, and how the last one that ended went.
    struct Saves {
        std::uint64_t asked = 0;
        std::uint64_t settled = 0;
        std::error_code lastResult;
    };
    // Hands the file's bytes as they are now to the writer; the number of that write, 0 when the
    // content cannot be written (logged).
    std::uint64_t submitSave(Target target, SerialWriter::Done done);
    // Waits until the write `version` (or a later one, which holds it) has ended; true when it was written.
    bool waitSaved(Target target, std::uint64_t version);
    Saves& savesOf(Target target) { return target == Target::prints ? printsSaves_ : namesSaves_; }
    void loadPrints(const NotYetOnDisk& notYetOnDisk);
    void loadLegacyNames(const NotYetOnDisk& notYetOnDisk);
    [[nodiscard]] bool learnVoiceInMemory(const std::string& name, std::span<const float> embedding, VoicePrint::Origin origin);

    std::filesystem::path fileURL_;
    std::filesystem::path legacyURL_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<VoicePrint> prints_;
    DisplayNames legacyNames_;
    // Whether the file read at the start was not fully understood and is still to be kept aside;
    // shared with the writes that do it.
    std::shared_ptr<std::atomic<bool>> printsFileNeedsBackup_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> namesFileNeedsBackup_ = std::make_shared<std::atomic<bool>>(false);
    // Taken from a content's copy until its write is handed over, so the writer gets them in order.
    std::mutex submitting_;
    std::mutex savesMutex_;
    std::condition_variable saveSettled_;
    Saves printsSaves_;
    Saves namesSaves_;
    SerialWriter* writer_ = nullptr;
    // Last: its jobs end before the rest goes.
    std::unique_ptr<SerialWriter> ownWriter_;
};

} // namespace parlora
