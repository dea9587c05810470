/*
 * Holds two things in memory, the known voice prints and a map from labels to display names, and
 * mirrors each to its own JSON file in the Parlora folder. The constructor fills both, taking a
 * state still waiting for the disk before the file itself. Changes happen under mutex_; a save
 * then turns the current state into bytes, numbers it and hands it to the SerialWriter. Blocking
 * saves wait in waitSaved until that number is settled, while the Later variants report through a
 * callback. A file that could not be fully read raises a flag, and the writer's job copies the
 * file aside before replacing it.
 */
#include "app/model/SpeakerDirectory.h"

#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <QString>

#include "app/model/FileIO.h"
#include "app/model/JsonText.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/Log.h"

namespace parlora {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// An empty span passes, so callers that need at least one value test for emptiness themselves.
bool allFinite(std::span<const float> values)
{
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Goes through QString so that letters outside ASCII fold too: "ÉVA" and "Éva" give the same key.
std::string lowered(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

// Throws rather than writing a date that could not be read back. The exception travels through
// printJson to submitSave, which gives up the whole save, and field names the culprit in the log.
double storableSeconds(Date date, const char* field)
{
    if (!isStorableDate(date))
        throw std::range_error(std::string("voice print ") + field + " lies outside 1677-09-21T00:12:45Z to 2262-04-11T23:47:15Z, the dates the file can hold");
    return secondsSinceReferenceDate(date);
}

// readPrint requires each key written here, so the two must change together. Throws when a date
// cannot be stored.
OrderedJson printJson(const VoicePrint& print)
{
    OrderedJson centroid = OrderedJson::array();
    for (float value : print.centroid)
        centroid.push_back(shortestDouble(value));
    // A braced list becomes a JSON object only because each element is a pair that starts with a
    // string; an element of another form would turn the whole into an array.
    return OrderedJson{{"id", print.id.uuidString()},
                       {"name", print.name},
                       {"centroid", std::move(centroid)},
                       {"sampleCount", print.sampleCount},
                       {"createdAt", storableSeconds(print.createdAt, "createdAt")},
                       {"lastHeardAt", storableSeconds(print.lastHeardAt, "lastHeardAt")},
                       {"origin", toString(print.origin)}};
}

// Every key is required; gives nothing for an element that is not a whole voice print.
std::optional<VoicePrint> readPrint(const nlohmann::json& element)
{
    if (!element.is_object())
        return std::nullopt;
    // Gives a pointer into element, valid as long as element is, or null for an absent key, so
    // that presence and type can be tested in one condition below.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = element.find(key);
        return it == element.end() ? nullptr : &*it;
    };
    const auto* id = member("id");
    const auto* name = member("name");
    const auto* centroid = member("centroid");
    const auto* count = member("sampleCount");
    const auto* created = member("createdAt");
    const auto* heard = member("lastHeardAt");
    const auto* origin = member("origin");
    // The types are settled before any value is taken, because get_ref throws on a wrong type
    // while this function answers with nullopt. is_number_integer accepts signed and unsigned
    // numbers but refuses 3.0 as a count; the dates may be integers or fractions.
    if (!id || !id->is_string() || !name || !name->is_string() || !centroid || !centroid->is_array() || !count ||
        !count->is_number_integer() || !created || !created->is_number() || !heard || !heard->is_number() ||
        !origin || !origin->is_string())
        return std::nullopt;
    VoicePrint print;
    // Text and numbers of the right type can still be no UUID, an unknown origin or an unusable
    // date, so each conversion gives an optional and all four are tested before use.
    const auto uuid = Uuid::fromString(id->get_ref<const std::string&>());
    const auto originCase = enumFromString<VoicePrint::Origin>(origin->get_ref<const std::string&>());
    const auto createdAt = dateFromReferenceSeconds(created->get<double>());
    const auto lastHeardAt = dateFromReferenceSeconds(heard->get<double>());
    if (!uuid || !originCase || !createdAt || !lastHeardAt)
        return std::nullopt;
    print.id = *uuid;
    print.name = name->get<std::string>();
    // A count past the signed range (written by another program) is refused rather than wrapped.
    if (count->is_number_unsigned() && count->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    print.sampleCount = count->get<std::int64_t>();
    // The running mean weighs the centroid by its count; a count below 1 cannot be continued.
    if (print.sampleCount < 1)
        return std::nullopt;
    print.centroid.reserve(centroid->size());
    for (const auto& value : *centroid) {
        if (!value.is_number())
            return std::nullopt;
        // The test for finiteness comes after the narrowing: 1e39 is a finite double but becomes
        // infinity as a float. One bad value refuses the whole print, since dropping it would
        // change the length of the centroid and the place of the values behind it.
        const float number = static_cast<float>(value.get<double>());
        if (!std::isfinite(number))
            return std::nullopt;
        print.centroid.push_back(number);
    }
    print.createdAt = *createdAt;
    print.lastHeardAt = *lastHeardAt;
    print.origin = *originCase;
    return print;
}

// Copies a file that was not fully understood aside, under the first free name "<file>.damaged",
// "<file>.damaged-1" …; false when it is there and could not be copied.
bool keepOriginalAside(const fs::path& file)
{
    fs::path aside;
    std::error_code error;
    // With "voiceprints.json.damaged" and "voiceprints.json.damaged-1" present, n reaches 2 and
    // the copy goes to "voiceprints.json.damaged-2". exists also gives false when it fails, which
    // ends the loop and leaves the verdict to the copy.
    for (int n = 0;; ++n) {
        aside = file;
        aside += n == 0 ? ".damaged" : ".damaged-" + std::to_string(n);
        if (!fs::exists(aside, error))
            break;
    }
    // Without options copy_file refuses to overwrite, so a copy kept earlier survives even if the
    // name was taken after the test above.
    fs::copy_file(file, aside, error);
    std::error_code existsError;
    // A failed copy is acceptable only when the file is known to be gone, as there is then nothing
    // to keep. If even its existence cannot be determined, it counts as present and the caller
    // must not replace it.
    if (error && (fs::exists(file, existsError) || existsError)) {
        platform::Log::parlora("not replacing " + file.string() +
                                   ", which was not fully understood and cannot be kept aside: " + error.message(),
                               platform::LogLevel::error);
        return false;
    }
    if (!error)
        platform::Log::parlora("kept the earlier " + file.filename().string() + " as " + aside.string(), platform::LogLevel::warning);
    return true;
}

// The writer's job of one file: its bytes as they were asked for, the damaged original kept aside
// first where that is still due.
SerialWriter::Work placing(fs::path file, std::string bytes, std::shared_ptr<std::atomic<bool>> needsBackup)
{
    // The job owns its path and bytes and shares the flag, so later changes to the directory do
    // not reach a job that is already queued.
    return [file = std::move(file), bytes = std::move(bytes), needsBackup = std::move(needsBackup)](const SerialWriter::Pass& pass) {
        // The flag is read when the job runs, not when it is queued. It is cleared only after the
        // copy succeeded: a failed copy returns before the write, leaving the file untouched and
        // the flag set for the next attempt.
        if (needsBackup->load()) {
            if (!keepOriginalAside(file))
                return std::make_error_code(std::errc::io_error);
            needsBackup->store(false);
        }
        writeFileAtomically(file, bytes, pass.replacing());
        return std::error_code();
    };
}

// The later state of `file` that is on its way to the disk, where it is a document of the shape
// `fits` wants; a discarded document otherwise (the file's content is read then).
nlohmann::json laterState(const SpeakerDirectory::NotYetOnDisk& notYetOnDisk, const fs::path& file,
                          bool (nlohmann::json::*fits)() const noexcept, const char* shape)
{
    // The callback may be empty, which counts as no later state.
    const std::optional<std::string> later = notYetOnDisk ? notYetOnDisk(file) : std::nullopt;
    if (!later)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    nlohmann::json document = platform::boundedjson::parseOrDiscarded(*later);
    // A text that failed to parse is a discarded value, which is neither array nor object, so this
    // one test covers broken JSON as well as a wrong shape. Callers repeat the shape test on the
    // result to learn whether they must read the file.
    if ((document.*fits)())
        return document;
    platform::Log::parlora("the later state of " + file.string() + " that waits for the disk is no " + shape
                               + "; the file's content is read",
                           platform::LogLevel::error);
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

} // namespace

// The writer and the clock get their fallbacks first, then the folder is prepared, and the two
// loads come last because they need both paths. Loading takes no lock, since no other thread can
// know the object yet.
SpeakerDirectory::SpeakerDirectory(const fs::path& applicationSupport, Clock clock, SerialWriter* writer,
                                   const NotYetOnDisk& notYetOnDisk)
    : clock_(std::move(clock)), writer_(writer)
{
    // A writer passed in is borrowed and must stay alive while it is used here; with null the
    // directory makes and owns one.
    if (!writer_) {
        ownWriter_ = std::make_unique<SerialWriter>();
        writer_ = ownWriter_.get();
    }
    if (!clock_)
        clock_ = [] { return std::chrono::system_clock::now(); };
    const fs::path folder = applicationSupport / "Parlora";
    createPrivateFolders(folder, folder);
    tightenFolder(folder);
    platform::tempfiles::removeStaleTemporaries(folder, platform::tempfiles::Patterns::withEarlierWriters);
    fileURL_ = folder / "voiceprints.json";
    legacyURL_ = applicationSupport / "Parlora/speakers.json";
    loadPrints(notYetOnDisk);
    loadLegacyNames(notYetOnDisk);
}

// Leaves the list empty when the file is missing, unreadable or no array. In the last two cases
// the backup flag is raised, so that the next save does not destroy content that was never loaded.
void SpeakerDirectory::loadPrints(const NotYetOnDisk& notYetOnDisk)
{
    nlohmann::json document = laterState(notYetOnDisk, fileURL_, &nlohmann::json::is_array, "list of voice prints");
    // A later state replaces the file whole: the file, whatever it holds, is not what is kept aside.
    const bool fromTheFile = !document.is_array();
    if (fromTheFile) {
        std::error_code error;
        if (!fs::exists(fileURL_, error))
            return;
        std::string reason;
        const auto content = readWholeFile(fileURL_, &reason);
        if (!content) {
            platform::Log::parlora("cannot read " + fileURL_.string() + ": " + reason, platform::LogLevel::error);
            printsFileNeedsBackup_->store(true);
            return;
        }
        document = platform::boundedjson::parseOrDiscarded(*content);
        if (!document.is_array()) {
            platform::Log::parlora(fileURL_.string() + " is not a JSON array of voice prints; it is kept aside before the next save", platform::LogLevel::error);
            printsFileNeedsBackup_->store(true);
            return;
        }
    }
    // Counts skipped elements too, so the number in the log is the element's place in the
    // document, starting at 0.
    std::size_t index = 0;
    for (const auto& element : document) {
        if (auto print = readPrint(element)) {
            prints_.push_back(std::move(*print));
        } else {
            platform::Log::parlora("skipped voice print " + std::to_string(index) + " of " + fileURL_.string() +
                                       ": not a complete voice print",
                                   platform::LogLevel::warning);
            // A save writes only what is in prints_, so the skipped element would vanish from the
            // file with the next one; the flag has the file copied first.
            if (fromTheFile)
                printsFileNeedsBackup_->store(true);
        }
        ++index;
    }
}

void SpeakerDirectory::loadLegacyNames(const NotYetOnDisk& notYetOnDisk)
{
    nlohmann::json document = laterState(notYetOnDisk, legacyURL_, &nlohmann::json::is_object, "object of names");
    const bool fromTheFile = !document.is_object();
    if (fromTheFile) {
        std::error_code error;
        if (!fs::exists(legacyURL_, error))
            return;
        const auto content = readWholeFile(legacyURL_);
        // A file that cannot be read is turned into a discarded document, so it takes the same
        // path as one of the wrong shape: logged, flagged and left out.
        document = content ? platform::boundedjson::parseOrDiscarded(*content) : nlohmann::json(nlohmann::json::value_t::discarded);
        if (!document.is_object()) {
            platform::Log::parlora(legacyURL_.string() + " is not a JSON object of names; it is kept aside before the next save", platform::LogLevel::error);
            namesFileNeedsBackup_->store(true);
            return;
        }
    }
    // One member that is no name must not cost the others: the next rename writes the whole map
    // back, so dropping them here would lose every name the user gave.
    DisplayNames names;
    // For {"S1": "Ann", "S2": 7} the name of S1 is kept, S2 is logged and skipped, and the flag is
    // raised if this came from the file.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it->is_string()) {
            names.emplace(it.key(), it->get<std::string>());
            continue;
        }
        platform::Log::parlora("skipped the name of \"" + it.key() + "\" in " + legacyURL_.string() + ": not a text",
                               platform::LogLevel::warning);
        if (fromTheFile)
            namesFileNeedsBackup_->store(true);
    }
    legacyNames_ = std::move(names);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on learning
// voices.
std::vector<VoicePrint> SpeakerDirectory::prints() const
{
    std::lock_guard lock(mutex_);
    return prints_;
}

SpeakerDirectory::DisplayNames SpeakerDirectory::legacyNames() const
{
    std::lock_guard lock(mutex_);
    return legacyNames_;
}

// The first match in list order wins. setEnrolledSelf leaves just one such print, but a loaded
// file may hold several.
std::optional<VoicePrint> SpeakerDirectory::enrolledSelfPrint() const
{
    std::lock_guard lock(mutex_);
    for (const VoicePrint& print : prints_)
        if (print.origin == VoicePrint::Origin::enrolledSelf)
            return print;
    return std::nullopt;
}

// Different lengths cannot be compared and give -1, the lowest cosine there is. Otherwise the
// result is the dot product over the product of the lengths: {3, 4} against {4, 3} gives 24 / (5 *
// 5) = 0.96, whatever the scale of either vector.
float SpeakerDirectory::cosineSimilarity(std::span<const float> centroid, std::span<const float> embedding)
{
    if (centroid.size() != embedding.size())
        return -1.0F;
    float dot = 0, centroidSquares = 0, embeddingSquares = 0;
    for (std::size_t i = 0; i < centroid.size(); ++i) {
        dot += centroid[i] * embedding[i];
        centroidSquares += centroid[i] * centroid[i];
        embeddingSquares += embedding[i] * embedding[i];
    }
    const float denominator = std::sqrt(centroidSquares) * std::sqrt(embeddingSquares);
    // A zero or nearly zero vector has no direction; it yields 0 instead of a division by almost
    // nothing.
    return denominator > 1e-6F ? dot / denominator : 0.0F;
}

std::optional<VoicePrint> SpeakerDirectory::bestMatch(std::span<const float> embedding, float threshold) const
{
    std::lock_guard lock(mutex_);
    if (embedding.empty() || prints_.empty())
        return std::nullopt;
    // Starting below every cosine lets even a similarity of -1 become the candidate. The strict
    // comparison keeps the earlier print on a tie: 0.62, 0.81, 0.81 with a threshold of 0.7
    // returns the second print.
    float best = -INFINITY;
    const VoicePrint* candidate = nullptr;
    for (const VoicePrint& print : prints_) {
        const float similarity = cosineSimilarity(print.centroid, embedding);
        if (similarity > best) {
            best = similarity;
            candidate = &print;
        }
    }
    // The threshold itself still counts as a match. The candidate points into prints_, so it is
    // copied out while the lock is held.
    if (candidate && threshold <= best)
        return *candidate;
    return std::nullopt;
}

// True means that the voice was learned and the file written. If only the save fails the result is
// false, yet the voice stays learned in memory and goes out with the next save that succeeds.
bool SpeakerDirectory::learnVoice(const std::string& name, std::span<const float> embedding,
                                  VoicePrint::Origin origin)
{
    if (embedding.empty())
        return false;
    if (!allFinite(embedding)) {
        platform::Log::parlora("voice of " + name + " not learned: the embedding holds a value that is not finite", platform::LogLevel::error);
        return false;
    }
    if (!learnVoiceInMemory(name, embedding, origin))
        return false;
    return savePrints();
}

// Changes memory only, so the caller has to save. Expects an embedding that is not empty and holds
// finite values, as learnVoice makes sure. For a name already known, ignoring case, the print
// keeps its id, its spelling, its creation date and its origin; the origin argument counts only
// for a new print.
bool SpeakerDirectory::learnVoiceInMemory(const std::string& name, std::span<const float> embedding,
                                          VoicePrint::Origin origin)
{
    std::lock_guard lock(mutex_);
    const std::string key = lowered(name);
    for (VoicePrint& print : prints_) {
        if (lowered(print.name) != key)
            continue;
        if (print.centroid.size() == embedding.size()) {
            const float n = static_cast<float>(print.sampleCount);
            std::vector<float> mean(embedding.size());
            // The old mean counts as n samples and the new one as a single sample: with n = 3, 0.2
            // and a new 0.6 give (0.2 * 3 + 0.6) / 4 = 0.3. The result is built in a separate
            // vector so that a refusal below leaves the print as it was.
            for (std::size_t i = 0; i < mean.size(); ++i)
                mean[i] = (print.centroid[i] * n + embedding[i]) / (n + 1.0F);
            // Finite inputs can still overflow on the way: 1e38 times a count of 4 exceeds the
            // largest float, about 3.4e38, and becomes infinity.
            if (!allFinite(mean)) {
                platform::Log::parlora("voice of " + name + " not learned: the running mean leaves the float range", platform::LogLevel::error);
                return false;
            }
            print.centroid = std::move(mean);
            // The count saturates: at 2^63 - 1 one more sample changes the mean by nothing a float holds.
            if (print.sampleCount < std::numeric_limits<std::int64_t>::max())
                print.sampleCount += 1;
        } else {
            // An embedding of another length cannot be averaged with the old centroid, so the mean
            // starts afresh with this one sample while the print keeps its identity.
            print.centroid.assign(embedding.begin(), embedding.end());
            print.sampleCount = 1;
        }
        print.lastHeardAt = clock_();
        return true;
    }
    VoicePrint print;
    print.id = Uuid::random();
    print.name = name;
    print.centroid.assign(embedding.begin(), embedding.end());
    print.sampleCount = 1;
    print.createdAt = clock_();
    print.lastHeardAt = clock_();
    print.origin = origin;
    prints_.push_back(std::move(print));
    return true;
}

// The result tells whether the save worked, not whether there was a print to remove; the list is
// saved in either case.
bool SpeakerDirectory::removeEnrolledSelf()
{
    forgetEnrolledSelf();
    return savePrints();
}

// Changes memory only; the removal reaches the file with the next save of the prints.
void SpeakerDirectory::forgetEnrolledSelf()
{
    std::lock_guard lock(mutex_);
    std::erase_if(prints_, [](const VoicePrint& p) { return p.origin == VoicePrint::Origin::enrolledSelf; });
}

// Replaces the enrolled voice as a whole instead of averaging into it. The embedding is tested
// before anything is erased, so a bad one leaves the earlier enrollment in place.
bool SpeakerDirectory::setEnrolledSelf(const std::string& name, std::span<const float> embedding)
{
    if (embedding.empty() || !allFinite(embedding)) {
        platform::Log::parlora("own voice not enrolled: the embedding is empty or holds a value that is not finite", platform::LogLevel::error);
        return false;
    }
    {
        // Erasing and adding share one lock, so no reader sees the list between them. The block
        // ends before savePrints because submitSave takes mutex_ itself.
        std::lock_guard lock(mutex_);
        std::erase_if(prints_, [](const VoicePrint& p) { return p.origin == VoicePrint::Origin::enrolledSelf; });
        // Read once, so that both dates of the new print are equal.
        const Date now = clock_();
        prints_.push_back(VoicePrint{Uuid::random(), name, std::vector<float>(embedding.begin(), embedding.end()), 1,
                                     now, now, VoicePrint::Origin::enrolledSelf});
    }
    return savePrints();
}

bool SpeakerDirectory::setLegacyName(const std::string& label, const std::string& displayName)
{
    rememberLegacyName(label, displayName);
    return saveLegacyNames();
}

// Replaces any earlier name of the label, in memory only.
void SpeakerDirectory::rememberLegacyName(const std::string& label, const std::string& displayName)
{
    std::lock_guard lock(mutex_);
    legacyNames_[label] = displayName;
}

bool SpeakerDirectory::saveLegacyNames()
{
    return waitSaved(Target::names, submitSave(Target::names, {}));
}

// Blocks until the writer has reported on this state or a later one. No callback is needed, as the
// version number is what waitSaved waits for.
bool SpeakerDirectory::savePrints()
{
    return waitSaved(Target::prints, submitSave(Target::prints, {}));
}

// Version 0 means that nothing was queued and the writer will not call done, so it is called here,
// before this method returns. done is passed on as a copy to remain usable for that.
void SpeakerDirectory::saveLegacyNamesLater(SerialWriter::Done done)
{
    if (!submitSave(Target::names, done) && done)
        done(std::make_error_code(std::errc::invalid_argument));
}

void SpeakerDirectory::savePrintsLater(SerialWriter::Done done)
{
    if (!submitSave(Target::prints, done) && done)
        done(std::make_error_code(std::errc::invalid_argument));
}

// Returns the number of the queued save, or 0 when the state could not be turned into JSON.
// submitting_ is held from the snapshot to the submit: otherwise one thread could take a snapshot,
// a second take and queue a newer one, and the first then replace it with its older bytes.
std::uint64_t SpeakerDirectory::submitSave(Target target, SerialWriter::Done done)
{
    // A later write replaces one not begun yet: it must hold every change the earlier one held.
    std::lock_guard ordered(submitting_);
    std::string bytes;
    // A single print that cannot be written ends the save before anything is queued, so the file
    // keeps its earlier content rather than a shortened list. mutex_ is held only while the text
    // is made, not during the disk work.
    try {
        std::lock_guard lock(mutex_);
        if (target == Target::prints) {
            OrderedJson document = OrderedJson::array();
            for (const VoicePrint& print : prints_)
                document.push_back(printJson(print));
            bytes = writeJson(document, JsonLayout::compact);
        } else {
            OrderedJson names = OrderedJson::object();
            for (const auto& [key, value] : legacyNames_)
                names[key] = value;
            bytes = writeJson(names, JsonLayout::compact);
        }
    } catch (const std::exception& failure) {
        platform::Log::parlora(std::string(target == Target::prints ? "voice prints" : "speaker names") + " not saved: "
                                   + failure.what(),
                               platform::LogLevel::error);
        return 0;
    }
    std::uint64_t version = 0;
    {
        std::lock_guard lock(savesMutex_);
        // Counting up before the value is taken makes the first version 1 and leaves 0 free to
        // mean failure.
        version = ++savesOf(target).asked;
    }
    const bool prints = target == Target::prints;
    const char* what = prints ? "voice prints" : "speaker names";
    const fs::path& file = prints ? fileURL_ : legacyURL_;
    std::shared_ptr<std::atomic<bool>> needsBackup = prints ? printsFileNeedsBackup_ : namesFileNeedsBackup_;
    // Journaled where nothing must be kept aside first: a start that puts it in place would not.
    std::vector<SerialWriter::Journaled> journal;
    if (!needsBackup->load())
        journal.push_back({file, bytes});
    // bytes may be moved only here, after the journal entry took its copy. The callback uses this,
    // so the directory must outlive its last pending save; it has its own copy of file and done.
    writer_->submit(what, placing(file, std::move(bytes), needsBackup),
                    [this, target, version, what, file, done = std::move(done)](std::error_code result) {
                        bool news = false;
                        {
                            std::lock_guard lock(savesMutex_);
                            // The comparison must precede the update of lastResult. Two tries that
                            // fail for the same reason log once, another reason is logged again,
                            // and so is the old one after a success in between.
                            Saves& saves = savesOf(target);
                            // The writer tries the file again until it lands: each reason is said once.
                            news = result && result != saves.lastResult;
                            // A late result of an older save must not cover that of a newer one.
                            // Equality is let through so that a repeated try of the same version
                            // can turn its failure into a success.
                            if (version >= saves.settled) {
                                saves.settled = version;
                                saves.lastResult = result;
                            }
                        }
                        // Notifying, logging and done come after the block, so that none of them
                        // runs with savesMutex_ held.
                        saveSettled_.notify_all();
                        if (news)
                            platform::Log::parlora(std::string(what) + " not saved to " + file.string() + ": " + result.message(),
                                                   platform::LogLevel::error);
                        if (done)
                            done(result);
                    },
                    {}, std::move(journal));
    return version;
}

// Gives the latest settled result for the target. A save that was replaced before it began is
// settled by its successor, which holds its changes: if 5 replaces 4, a caller waiting for 4 wakes
// when 5 settles and gets the result of 5. A failed try settles a version too, so false can come
// back while the writer is still to try again.
bool SpeakerDirectory::waitSaved(Target target, std::uint64_t version)
{
    // Any settled value satisfies a wait for 0, so without this test a save that was never queued
    // would report the result of an earlier one.
    if (version == 0)
        return false;
    std::unique_lock lock(savesMutex_);
    Saves& saves = savesOf(target);
    saveSettled_.wait(lock, [&] { return saves.settled >= version; });
    return !saves.lastResult;
}

} // namespace parlora
