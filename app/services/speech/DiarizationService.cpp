/*
 * Puts speaker names on a meeting's transcript. For each recording that exists, the audio is read,
 * split into speaker turns, reduced to one mean embedding per speaker, matched against known
 * voices and written back to the transcript segments by time. Before that, one shared diarizer is
 * made ready, by loading models from a folder or installing them there first. loadMutex_ is held
 * for a whole load, while mutex_ covers only short reads and writes of shared state, so a cancel
 * or a query gets through during a long install. Where both are needed, loadMutex_ is taken first.
 */
#include "app/services/speech/DiarizationService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>


#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/DiarizerModelStatus.h"
#include "app/services/speech/SpeakerLetters.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioLoader.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/log/Log.h"
#include "conversion/common/FolderPlacement.h"
#include "platform/ml/MLError.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "toolkit/shared/download/ModelNames.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

// Only audioUnreadable uses the detail; modelUnavailable drops it.
std::string diarizationText(DiarizationError::Kind kind, const std::string& detail) {
    switch (kind) {
    case DiarizationError::Kind::modelUnavailable: return "Sprecher-Modell konnte nicht geladen werden.";
    case DiarizationError::Kind::audioUnreadable:
        return detail.empty() ? "Aufnahme konnte nicht gelesen werden."
                              : "Aufnahme konnte nicht gelesen werden: " + detail;
    }
    // Reached only for a value outside the enumeration, since both kinds return above.
    return {};
}

// The error_code overload returns false instead of throwing when the path cannot be examined, so
// such a recording is skipped like an absent one.
bool fileExists(const std::optional<fs::path>& url) {
    std::error_code error;
    return url && fs::exists(*url, error);
}

} // namespace

DiarizationError::DiarizationError(Kind kind, const std::string& detail)
    : std::runtime_error(diarizationText(kind, detail)), kind_(kind) {}

// The initialisers read options_ after the argument was moved into it, and elsewhere_ dereferences
// ownWorkers_. Both depend on the declaration order in the class: options_ before its readers,
// ownWorkers_ before elsewhere_.
DiarizationService::DiarizationService(Options options)
    : options_(std::move(options)), statusThread_(options_.status),
      ownWorkers_(options_.workers ? nullptr : std::make_unique<QThreadPool>()),
      elsewhere_(options_.elsewhereInterval, options_.workers ? *options_.workers : *ownWorkers_) {
    // directory() dereferences this pointer without a check of its own, so a null one must not get
    // past construction.
    if (!options_.directory) throw std::invalid_argument("DiarizationService: Options.directory is null");
}

DiarizationService::~DiarizationService() = default;

SpeakerDirectory& DiarizationService::directory() const {
    return *options_.directory;
}

// Returns a shared owner copied under the lock, so the diarizer outlives the caller's use of it.
// Null until a load has succeeded.
std::shared_ptr<sonexa::DiarizerManager> DiarizationService::manager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

fs::path DiarizationService::modelsFolder() const {
    return options_.modelsFolder ? *options_.modelsFolder : sonexa::DiarizerModels::defaultModelsDirectory();
}

std::optional<DiarizerModelProblem> DiarizationService::lastModelProblem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

// Reaches the install whose stop source was stored last. The next install stores a fresh source,
// so a cancel does not carry over to it.
void DiarizationService::cancelLoading() {
    std::lock_guard lock(mutex_);
    loadStop_.request_stop();
}

// The flag is set under the same lock in which installModels tests it and stores its stop source.
// An install therefore either sees the flag and refuses, or has already stored its source and is
// stopped here.
void DiarizationService::shutDown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        loadStop_.request_stop();
    }
    // Called without mutex_: a look that is at work takes that mutex through loadModels, so
    // waiting for it with the lock held would deadlock.
    elsewhere_.stop();
}

bool DiarizationService::waitingForOtherInstall() const { return elsewhere_.watching(); }

// The load handed to the watch is the explicit one, so a remembered install failure does not hold
// it back. If the install is refused once more for the same reason, installModels comes back here.
void DiarizationService::watchElsewhere() {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
    }
    InstallElsewhereWatch::Probe probe;
    probe.placed = [this] { return DiarizerModelInstaller::isComplete(modelsFolder()); };
    probe.heldElsewhere = [this] { return DiarizerModelInstaller(options_.install).installingElsewhere(modelsFolder()); };
    probe.load = [this](std::stop_token stop) { loadModels({}, stop); };
    elsewhere_.start(std::move(probe));
}

// The change may run after the caller has returned, so it must own what it uses. That is why
// installModels copies the progress and the problem text into its lambdas instead of referring to
// them.
void DiarizationService::onStatus(std::function<void(DiarizerModelStatus&)> change) const {
    DiarizerModelStatus* status = options_.status;
    if (!status) return;
    // Posted, never waited for: a load runs on a pool thread that the UI thread may be waiting for.
    statusThread_.call([status, change = std::move(change)] { change(*status); });
}

// A failure goes three ways: into problem_ and failedInstall_, to the status object, and to the
// caller as an exception. Success leaves both fields alone; loadModels clears them once the models
// have loaded as well.
void DiarizationService::installModels(std::stop_token stop) {
    const DiarizerModelInstaller installer(options_.install);
    std::stop_source own;
    {
        std::lock_guard lock(mutex_);
        // Thrown ahead of the try block, so a refusal at the program's end records no problem and
        // reports nothing to the status.
        if (shutDown_) throw ModelInstallError(ModelInstallError::Kind::cancelled, "the program is ending");
        // Copies of a stop_source share one stop state, so a request on loadStop_ also stops
        // `own`, whose token the installer holds.
        loadStop_ = own;
    }
    // Either the caller's token or cancelLoading() stops the install.
    std::stop_callback forward(stop, [&own] { own.request_stop(); });
    onStatus([](DiarizerModelStatus& status) { status.beginInstall(); });
    try {
        installer.install(modelsFolder(), own.get_token(), [this](const InstallProgress& progress) {
            onStatus([progress](DiarizerModelStatus& status) { status.reportProgress(progress); });
        });
        onStatus([](DiarizerModelStatus& status) { status.finish(std::nullopt); });
    } catch (const ModelInstallError& error) {
        // Whether a token is present influences the cause that is reported; an empty token counts
        // as none.
        const std::optional<std::string> token = installer.token();
        // An error that names no repository is reported against the segmentation repository, so
        // the address built below does not end in a bare slash.
        const std::string repository =
            error.repository().empty() ? DiarizerModelInstaller::segmentationRepository : error.repository();
        const DiarizerModelProblem problem =
            DiarizerModelProblem::make(DiarizerModelProblem::causeOf(error.kind(), token && !token->empty()),
                                       installer.endpoint() + "/" + repository, error.what());
        {
            std::lock_guard lock(mutex_);
            problem_ = problem;
            // A cancelled install is no failure: nothing holds back the next one.
            if (error.kind() == ModelInstallError::Kind::cancelled) failedInstall_.reset();
            else failedInstall_ = error.kind();
        }
        onStatus([text = problem.text()](DiarizerModelStatus& status) { status.finish(text); });
        // Placed after the locked block because watchElsewhere takes mutex_ itself, and std::mutex
        // must not be locked twice by one thread.
        if (error.kind() == ModelInstallError::Kind::installedElsewhere) watchElsewhere();
        throw ModelInstallError(error.kind(), problem.text(), error.repository());
    }
}

// Tries the cheapest way first: tidy up, load what is in the folder, and install only if that is
// incomplete or does not load. Runs under the loadMutex_ taken by loadModels, so two installs of
// this service cannot overlap.
sonexa::DiarizerModels DiarizationService::obtainModels(bool allowInstall, std::stop_token stop) {
    const fs::path folder = modelsFolder();
    const DiarizerModelInstaller installer(options_.install);
    const auto load = [&] {
        return sonexa::DiarizerModels::load(folder / sonexa::ModelNames::Diarizer::segmentationFile,
                                            folder / sonexa::ModelNames::Diarizer::embeddingFile);
    };
    // On this path the toolkit obtains the models, so allowInstall and the remembered failure play
    // no part.
    if (!installer.canInstall()) return sonexa::DiarizerModels::downloadIfNeeded(options_.modelsFolder);
    // A placement killed half-way may have hidden a working model beside its folder.
    for (const char* name : {sonexa::ModelNames::Diarizer::segmentationFile, sonexa::ModelNames::Diarizer::embeddingFile})
        if (std::error_code missing; !fs::exists(folder / name, missing)) {
            // A failed sweep is only logged, so the completeness check and the install below still
            // get their turn.
            try {
                convertwhisper::FolderPlacement::sweep(folder / name);
            } catch (const std::exception& error) {
                platform::Log::parlora(std::string("Diarizer: cannot tidy the models folder: ") + error.what(),
                                       platform::LogLevel::error);
            }
        }
    if (DiarizerModelInstaller::isComplete(folder)) {
        try {
            return load();
        } catch (const std::exception& error) {
            // Without the runtime module no model loads, however often it is made again.
            if (const auto* model = dynamic_cast<const platform::MLError*>(&error);
                model && model->kind() == platform::MLError::Kind::runtimeUnavailable)
                throw;
            // A broken copy is made again, as the toolkit repairs its downloads.
            platform::Log::parlora(std::string("Diarizer: the models do not load, converting them again: ") + error.what(),
                                   platform::LogLevel::error);
        }
    }
    {
        // The lock ends with this block because installModels takes mutex_ again.
        std::lock_guard lock(mutex_);
        // Repeats the last failure with its stored text instead of starting another install. A
        // cancelled install leaves problem_ set but failedInstall_ empty, so after a cancel even a
        // single embedding may start an install again.
        if (!allowInstall && failedInstall_ && problem_) throw ModelInstallError(*failedInstall_, problem_->text());
    }
    installModels(stop);
    return load();
}

// The diarizer is handed out only after initialize succeeded; if anything throws, manager_ stays
// empty and a later load starts afresh. A given modelLoader bypasses the folder and the installer,
// and then neither argument has an effect.
std::shared_ptr<sonexa::DiarizerManager> DiarizationService::createManager(bool allowInstall, std::stop_token stop) {
    auto diarizer = std::make_shared<sonexa::DiarizerManager>(sonexa::DiarizerConfig::defaultConfig());
    diarizer->initialize(options_.modelLoader ? options_.modelLoader() : obtainModels(allowInstall, stop));
    return diarizer;
}

void DiarizationService::loadModels(const ProgressCallback& progress, std::stop_token stop) {
    loadModels(progress, true, std::move(stop));
}

void DiarizationService::loadModels(const ProgressCallback& progress, bool allowInstall, std::stop_token stop) {
    // Held until the load ends. A second caller waits here, then finds the diarizer in place and
    // returns without calling its progress callback.
    std::lock_guard loading(loadMutex_);
    if (manager()) return;
    if (progress) progress("Lade Sprecher-Modell (~30 MB einmalig)…");
    auto diarizer = createManager(allowInstall, std::move(stop));
    {
        // The diarizer is published and the old failure cleared in one step, so a thread that has
        // seen the diarizer no longer finds the problem it replaced.
        std::lock_guard lock(mutex_);
        manager_ = std::move(diarizer);
        problem_.reset();
        failedInstall_.reset();
    }
    // Also sent when no install was needed, so that a problem text reported by an earlier failure
    // is followed by a finish without one.
    onStatus([](DiarizerModelStatus& status) { status.finish(std::nullopt); });
    if (progress) progress("Sprecher-Modell bereit");
}

// Every standard exception becomes an absent result, so the caller cannot tell a missing model
// from an unusable clip. The first call may itself run an install, which only cancelLoading() or
// shutDown() can stop, as no token is passed on.
std::optional<std::vector<float>> DiarizationService::extractEmbedding(std::span<const float> samples) {
    std::shared_ptr<sonexa::DiarizerManager> diarizer;
    try {
        // A download that failed is not started again for every clip; an explicit load retries it.
        loadModels({}, false, {});
        diarizer = manager();
        if (!diarizer) return std::nullopt;
        std::vector<float> embedding = diarizer->extractEnrollmentEmbedding(samples);
        if (embedding.empty()) return std::nullopt;
        return embedding;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works on a copy of the segments, so an error in either recording yields no partly labelled
// transcript. Voices already learned from the microphone recording stay in the directory even if
// the system recording then fails.
Transcript DiarizationService::diarizeMeeting(const Transcript& transcript, const std::optional<fs::path>& micURL,
                                              const std::optional<fs::path>& systemURL,
                                              std::optional<std::int64_t> expectedSpeakerCount, std::stop_token stop,
                                              const FractionCallback& progress) {
    platform::throwIfCancelled(stop);
    loadModels({}, stop);
    const std::shared_ptr<sonexa::DiarizerManager> diarizer = manager();
    if (!diarizer) throw DiarizationError(DiarizationError::Kind::modelUnavailable);
    std::vector<TranscriptSegment> segments = transcript.segments;
    const bool mic = fileExists(micURL), system = fileExists(systemURL);
    // With both recordings, the microphone covers 0 to 0.5 and the system 0.5 to 1: a system
    // fraction of 0.4 is reported as 0.5 + 0.5 * 0.4 = 0.7. A single recording covers the whole
    // range.
    const double share = mic && system ? 0.5 : 1.0;
    // Each recording takes its share of the whole.
    const auto part = [&](double base) -> FractionCallback {
        if (!progress) return {};
        // `progress` outlives the runs as a parameter of diarizeMeeting and is captured by
        // reference; `base` ends with this call and must be copied.
        return [&progress, base, share](double fraction) { progress(base + share * fraction); };
    };
    if (mic)
        segments = diarizeFile(std::move(segments), AudioSource::microphone, *micURL, *diarizer, "You", stop, part(0));
    if (system)
        segments = diarizeFile(std::move(segments), AudioSource::system, *systemURL, *diarizer, std::nullopt, stop,
                               part(mic ? share : 0));
    // Runs once after both recordings, so the count applies to their labels together. Zero or a
    // negative count means no limit.
    if (expectedSpeakerCount && *expectedSpeakerCount > 0)
        segments = mergeToSpeakerCount(std::move(segments), *expectedSpeakerCount);
    return Transcript{std::move(segments), transcript.language};
}

// Labelling compares the diarizer's times with the segments' times as they are, so both must count
// from the same start. A recording without samples leaves the segments unchanged.
std::vector<TranscriptSegment> DiarizationService::diarizeFile(std::vector<TranscriptSegment> segments,
                                                               AudioSource source, const fs::path& url,
                                                               sonexa::DiarizerManager& diarizer,
                                                               const std::optional<std::string>& fixedLabel,
                                                               std::stop_token stop, const FractionCallback& progress) {
    const std::vector<float> samples = loadSamples(url);
    if (samples.empty()) return segments;
    const sonexa::DiarizationResult result = diarizer.runChunkedDiarization(samples, sampleRate, 0, stop, progress);
    const Embeddings embeddings = speakerEmbeddings(samples, result, diarizer);
    const Naming naming = nameSpeakers(result.segments, embeddings, fixedLabel);
    // Only voices matched to a known name are in this list, not lettered speakers or the fixed
    // label. A voice that cannot be stored costs a warning, while its label is still applied.
    for (const auto& [name, embedding] : naming.learned)
        if (!directory().learnVoice(name, embedding, VoicePrint::Origin::autoLabelled))
            platform::Log::parlora("voice of " + name + " not remembered for later meetings", platform::LogLevel::warning);
    return labelSegments(std::move(segments), source, result.segments, naming.labels);
}

// Names in two passes: the own voice goes to the single most similar speaker, then the others are
// named in order of first appearance. Taken names are not excluded in the second pass, so two
// diarized ids that match the same stored print share its name. The directory is only read;
// learning is left to the caller.
DiarizationService::Naming DiarizationService::nameSpeakers(const std::vector<sonexa::TimedSpeakerSegment>& diarized,
                                                            const Embeddings& embeddings,
                                                            const std::optional<std::string>& fixedLabel) const {
    Naming naming;
    SpeakerDirectory& speakers = directory();

    if (const std::optional<VoicePrint> self = speakers.enrolledSelfPrint()) {
        // Points at a key of `embeddings`, which stays unchanged throughout. On equal similarity
        // the first id in map order wins, and an empty centroid matches nobody.
        const std::string* bestSpeaker = nullptr;
        float best = -std::numeric_limits<float>::infinity();
        for (const auto& [speaker, embedding] : embeddings) {
            const float similarity = SpeakerDirectory::cosineSimilarity(self->centroid, embedding);
            if (!self->centroid.empty() && similarity > best) {
                best = similarity;
                bestSpeaker = &speaker;
            }
        }
        // With similarities 0.5 and 0.35 both pass the threshold, but only the first speaker gets
        // the own name; the second goes on to the pass below.
        if (bestSpeaker && best >= ownVoiceThreshold) {
            naming.labels[*bestSpeaker] = self->name;
            naming.learned.emplace_back(self->name, embeddings.at(*bestSpeaker));
        }
    }

    std::set<std::string> distinct;
    for (const auto& segment : diarized) distinct.insert(segment.speakerId);
    std::vector<const sonexa::TimedSpeakerSegment*> ordered;
    for (const auto& segment : diarized) ordered.push_back(&segment);
    // Stable, so turns that start together keep the diarizer's order and the letters do not vary
    // for the same result.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->startTimeSeconds < b->startTimeSeconds; });
    // The fixed label is used only when the recording has one speaker id in total. With two ids,
    // one of them matched as the own voice, the other becomes "Speaker A" and not "You". Without a
    // fixed label this is true, which keeps the dereference below valid.
    const bool letterMode = distinct.size() > 1 || !fixedLabel;
    std::int64_t letterIndex = 0;
    for (const sonexa::TimedSpeakerSegment* segment : ordered) {
        const std::string& speaker = segment->speakerId;
        // The loop visits turns, not speakers, so a speaker is named at the first turn and skipped
        // afterwards. Matched speakers use up no letter: unmatched, matched, unmatched gives A,
        // the stored name, B.
        if (naming.labels.contains(speaker)) continue;
        // A speaker whose turns gave no usable slice has no embedding and cannot be matched, so a
        // letter or the fixed label follows.
        if (const auto embedding = embeddings.find(speaker); embedding != embeddings.end()) {
            if (const std::optional<VoicePrint> print = speakers.bestMatch(embedding->second, voicePrintThreshold)) {
                naming.labels[speaker] = print->name;
                naming.learned.emplace_back(print->name, embedding->second);
                continue;
            }
        }
        if (letterMode)
            naming.labels[speaker] = "Speaker " + speakerLetters(letterIndex++);
        else
            naming.labels[speaker] = *fixedLabel;
    }
    return naming;
}

DiarizationService::Embeddings DiarizationService::speakerEmbeddings(std::span<const float> samples,
                                                                     const sonexa::DiarizationResult& result,
                                                                     const sonexa::DiarizerManager& diarizer) {
    std::map<std::string, std::vector<std::vector<float>>> lists;
    const auto count = std::int64_t(samples.size());
    for (const sonexa::TimedSpeakerSegment& segment : result.segments) {
        // Whole seconds first, then samples: slices begin and end on second boundaries.
        const std::int64_t start = std::max<std::int64_t>(std::int64_t(std::trunc(segment.startTimeSeconds)) * sampleRate, 0);
        // A turn from 3.7 s to 5.9 s becomes samples 48000 to 80000; one from 1.2 s to 1.9 s
        // begins and ends at 16000 and is skipped. Limiting the end to the sample count keeps
        // subspan within the recording.
        const std::int64_t end = std::min<std::int64_t>(std::int64_t(std::trunc(segment.endTimeSeconds)) * sampleRate, count);
        if (end <= start || end - start <= shortestEmbeddingSlice) continue;
        try {
            std::vector<float> embedding =
                diarizer.extractEnrollmentEmbedding(samples.subspan(std::size_t(start), std::size_t(end - start)));
            if (!embedding.empty()) lists[segment.speakerId].push_back(std::move(embedding));
        } catch (const std::exception&) {
            // This slice gives nothing; the speaker's other slices still count.
        }
    }
    Embeddings means;
    for (const auto& [speaker, list] : lists) {
        // An entry is made together with its first non-empty embedding, so front() exists. It
        // matches its own length, which keeps `used` at 1 or more for the division.
        const std::size_t length = list.front().size();
        std::vector<float> sum(length, 0.0f);
        std::size_t used = 0;
        for (const std::vector<float>& embedding : list) {
            // Embeddings of another length cannot be added element by element and are left out of
            // the mean.
            if (embedding.size() != length) continue;
            for (std::size_t i = 0; i < length; ++i) sum[i] += embedding[i];
            ++used;
        }
        for (float& value : sum) value /= float(used);
        means.emplace(speaker, std::move(sum));
    }
    return means;
}

// The qualification is needed: inside the class the bare name finds this member, which would call
// itself forever.
std::string DiarizationService::speakerLetters(std::int64_t index) { return parlora::speakerLetters(index); }

// With totals of 60, 40 and 5 seconds and a count of 2, the third label goes. Its segment starting
// at 100 s takes the label of a kept one at 104 s rather than one at 90 s. A count at or above the
// number of labels changes nothing.
std::vector<TranscriptSegment> DiarizationService::mergeToSpeakerCount(std::vector<TranscriptSegment> segments,
                                                                       std::int64_t count) {
    if (count <= 0) return segments;
    std::map<std::string, double> totals;
    for (const TranscriptSegment& segment : segments)
        if (segment.speakerLabel && *segment.speakerLabel != "Audio")
            totals[*segment.speakerLabel] += segment.endTime - segment.startTime;
    if (totals.empty()) return segments;
    std::vector<std::pair<std::string, double>> ranking(totals.begin(), totals.end());
    // Larger totals first; equal totals in the order of their labels.
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::set<std::string> kept;
    for (std::size_t i = 0; i < ranking.size() && std::int64_t(i) < count; ++i) kept.insert(ranking[i].first);

    // The search runs over this unchanged copy, so a segment that has just been relabelled cannot
    // attract others in turn.
    const std::vector<TranscriptSegment> input = segments;
    for (TranscriptSegment& segment : segments) {
        if (!segment.speakerLabel || *segment.speakerLabel == "Audio" || kept.contains(*segment.speakerLabel)) continue;
        const TranscriptSegment* nearest = nullptr;
        double nearestDistance = std::numeric_limits<double>::infinity();
        for (const TranscriptSegment& candidate : input) {
            if (!candidate.speakerLabel || !kept.contains(*candidate.speakerLabel)) continue;
            const double distance = std::abs(candidate.startTime - segment.startTime);
            // Strictly less, so at equal distance the earlier segment in the list wins. The source
            // is not compared: a microphone segment may take a label from the system recording.
            if (distance < nearestDistance) {
                nearestDistance = distance;
                nearest = &candidate;
            }
        }
        if (nearest) segment.speakerLabel = nearest->speakerLabel;
    }
    return segments;
}

// The recording is held in memory as a whole: 16000 floats of 4 bytes are 64,000 bytes per second,
// about 230 MB per hour. Running out of memory is therefore reported as an unreadable recording;
// audio errors other than a failed conversion pass through unchanged.
std::vector<float> DiarizationService::loadSamples(const fs::path& url) {
    try {
        return platform::readMono16k(url, platform::AVAudioQuality::max, loaderChunkFrames);
    } catch (const platform::AudioError& error) {
        if (error.kind() == platform::AudioError::Kind::conversionFailed)
            throw DiarizationError(DiarizationError::Kind::audioUnreadable, error.what());
        throw;
    } catch (const std::bad_alloc&) {
        throw DiarizationError(DiarizationError::Kind::audioUnreadable, "zu wenig Speicher");
    }
}

std::vector<TranscriptSegment> DiarizationService::labelSegments(std::vector<TranscriptSegment> segments,
                                                                 AudioSource source,
                                                                 const std::vector<sonexa::TimedSpeakerSegment>& diarized,
                                                                 const LabelMap& labels) {
    const auto named = [&labels](const sonexa::TimedSpeakerSegment& d) { return labels.find(d.speakerId) != labels.end(); };
    for (TranscriptSegment& segment : segments) {
        // Segments of the other source are left alone, which lets diarizeMeeting run the two
        // recordings over the same list one after the other.
        if (segment.source != source) continue;
        const double mid = (segment.startTime + segment.endTime) * 0.5;
        // Both ends count as inside, and where turns overlap the first in the list wins, even if
        // its speaker has no name in `labels`.
        const auto containing = std::find_if(diarized.begin(), diarized.end(), [mid](const auto& d) {
            return double(d.startTimeSeconds) <= mid && mid <= double(d.endTimeSeconds);
        });
        const sonexa::TimedSpeakerSegment* speaker = containing == diarized.end() ? nullptr : &*containing;
        // A segment that has no speaker yet and whose midpoint falls into a breath between two
        // stretches of speech (the diarizer keeps no stretch under a second) takes the named speaker
        // it overlaps most. One that overlaps nobody stays without a speaker: a short turn the
        // diarizer left out is as likely anyone's as its neighbour's, and a wrong name is worse than none.
        if (!speaker && !segment.speakerLabel) {
            // For a segment from 10 to 14 s with turns 8 to 11 and 12.5 to 20, the midpoint 12
            // lies in the gap. The overlaps are 1 and 1.5 s, so the second speaker is taken.
            // Disjoint turns give a negative overlap and cannot beat the starting 0.
            double bestOverlap = 0;
            for (const auto& d : diarized) {
                if (!named(d)) continue;
                const double overlap = std::min(double(d.endTimeSeconds), segment.endTime)
                                       - std::max(double(d.startTimeSeconds), segment.startTime);
                if (overlap > bestOverlap) {
                    bestOverlap = overlap;
                    speaker = &d;
                }
            }
        }
        if (!speaker) continue;
        // Without a name for the speaker, the segment keeps the label it had. nameSpeakers names
        // every id it is given, so this concerns callers that bring their own map.
        if (const auto name = labels.find(speaker->speakerId); name != labels.end()) segment.speakerLabel = name->second;
    }
    return segments;
}

} // namespace parlora
