#include "app/shell/AppServices.h"

#include <map>
#include <set>
#include <string>

#include "app/model/AppPaths.h"
#include "app/model/AppSettings.h"
#include "app/model/MeetingStorage.h"
#include "app/model/PromptTemplate.h"
#include "app/model/SerialWriter.h"
#include "app/model/SpeakerDirectory.h"
#include "app/services/llm/AgentEnvironment.h"
#include "app/services/llm/AzureOpenAIClient.h"
#include "app/services/llm/LLMRouter.h"
#include "app/services/llm/OllamaInstaller.h"
#include "app/services/llm/OllamaZombieSweeper.h"
#include "app/services/llm/QtAgentEnvironment.h"
#include "app/services/llm/SummarizationService.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/LoadStatus.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/NotificationCenter.h"
#include "platform/calendar/ReminderStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/log/Log.h"

namespace parlora {

AppServices::AppServices() : AppServices(Options{}) {}

AppServices::AppServices(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), installGate_(options_.installPacing) {
    const std::filesystem::path support =
        options_.applicationSupport.empty() ? AppPaths::applicationSupportDirectory() : options_.applicationSupport;
    const Clock clock = options_.clock;
    const MeetingStorage::Clock storageClock = clock ? MeetingStorage::Clock(clock) : MeetingStorage::Clock{};

    defaults_ = std::make_unique<platform::UserDefaults>(
        options_.defaultsFile.empty() ? platform::UserDefaults::standardPath() : options_.defaultsFile);
    // Only the program's own files come back from the spool: one aimed anywhere else is set aside.
    keepOwnLeftovers();
    // The settings the last run's quit left for a disk that has not taken them are the latest.
    for (const platform::diskhelper::SpooledFile& file : options_.leftByTheLastRun)
        if (file.target == defaults_->path() && !defaults_->adopt(file.bytes))
            platform::Log::parlora("Start: the settings the last run left are no JSON object; the file's are kept",
                                   platform::LogLevel::error);
    support_ = support;
    // A meetings' folder that does not answer yet is swept by the lists' reads, off this thread.
    storage_ = std::make_unique<MeetingStorage>(support, storageClock,
                                                options_.meetingsListedLater ? MeetingStorage::Sweep::later
                                                                             : MeetingStorage::Sweep::atOpening);
    // Beside the settings: a folder of its own, writable where the meetings' folder may not be.
    if (const std::filesystem::path settingsFolder = defaults_->path().parent_path(); !settingsFolder.empty())
        storage_->keepDeleteIntentsIn(settingsFolder / "pending-deletes.json");
    remindersFolder_ = support / "Parlora" / "reminders";
    // Every file the program keeps goes through the one writer, the settings and the speakers' files
    // as well: at the quit it alone decides what is still synced, and puts all of it in place.
    writer_ = std::make_unique<SerialWriter>();
    // What the quit's take-over has left goes to a process that outlives the program (see
    // SerialWriter::handOverAtQuit), which holds the lock a start waits for; without one, the
    // take-over writes it itself.
    writer_->handOverAtQuit(options_.savingLock, ownFolders(support, defaults_->path()));
    // Before any change of this run: those of the last run come first, and never after one of this run.
    takeUpLeftByTheLastRun();
    defaults_->writeThrough([&writer = *writer_](const std::filesystem::path& file, std::string bytes,
                                                 std::function<void(std::error_code)> done) {
        writer.submitFile({file, std::move(bytes), 0600, true}, std::move(done));
    });
    // Read as the last run left them where the disk has not taken them yet: a change of this run
    // rewrites the whole file, and must hold that run's changes.
    speakerDirectory_ = std::make_unique<SpeakerDirectory>(
        support, SpeakerDirectory::Clock{}, writer_.get(), [this](const std::filesystem::path& file) { return notYetOnDisk(file); });
    meetingWriter_ = std::make_unique<MeetingWriter>(*writer_, *storage_);
    // What the last quit left of its writes beside the audio (a slow disk held them past the process's
    // end) and of the reminder lists' writes goes on the writer's thread: a folder per meeting, on a
    // disk that may be slow. The other folders' stores remove theirs as they open.
    writer_->submitBackground("leftover temporaries",
                              [&storage = *storage_, reminders = remindersFolder_](const SerialWriter::Pass&) {
                                  storage.removeStaleAudioTemporaries();
                                  platform::ReminderStore(reminders).removeLeftovers();
                                  return std::error_code();
                              });
    loadStatus_ = std::make_unique<LoadStatus>();
    diarizerModelStatus_ = std::make_unique<DiarizerModelStatus>();

    TranscriptionService::Options transcription = options_.transcription;
    transcription.defaults = defaults_.get();
    transcription.status = loadStatus_.get();
    transcription.installGate = &installGate_;
    // A load taken up after another program's install runs where the other loads run.
    if (!transcription.workers) transcription.workers = &workers_;
    // Model installs keep the recordings' reserve on the disk the recordings go to.
    const std::filesystem::path recordings = storage_->subdirectory("Audio");
    if (!transcription.hub.recordingsFolder) transcription.hub.recordingsFolder = recordings;
    transcription_ = std::make_unique<TranscriptionService>(std::move(transcription));

    DiarizationService::Options diarization = options_.diarization;
    diarization.directory = speakerDirectory_.get();
    diarization.status = diarizerModelStatus_.get();
    diarization.install.gate = &installGate_;
    if (!diarization.workers) diarization.workers = &workers_;
    if (!diarization.install.hub.recordingsFolder) diarization.install.hub.recordingsFolder = recordings;
    diarization_ = std::make_unique<DiarizationService>(std::move(diarization));

    ollama_ = std::make_unique<OllamaService>(options_.ollama);
    azure_ = std::make_unique<AzureOpenAIClient>(*defaults_, options_.azureHttp);
    router_ = std::make_unique<LLMRouter>(*defaults_, *ollama_, *azure_);
    languageModel_ = options_.languageModel ? options_.languageModel : router_.get();
    platform::UserDefaults& defaults = *defaults_;
    summarization_ = std::make_unique<SummarizationService>(
        defaults, *languageModel_, *ollama_,
        [&defaults] {
            const PromptTemplate active = PromptTemplate::active(defaults);
            return SummaryTemplate{active.systemPrompt, active.userPromptHint};
        },
        clock ? SummarizationService::Now(clock) : SummarizationService::Now{});

    MemoryPressureWatcher::Options pressure = options_.memoryPressure;
    OllamaService& ollama = *ollama_;
    TranscriptionService& speech = *transcription_;
    if (!pressure.unloadOllamaModels)
        pressure.unloadOllamaModels = [&ollama] { MemoryPressureWatcher::unloadAllOllamaModels(ollama); };
    if (!pressure.unloadSpeechModel) pressure.unloadSpeechModel = [&speech] { speech.unloadSpeechModel(); };
    memoryPressure_ = std::make_unique<MemoryPressureWatcher>(std::move(pressure));

    OllamaInstaller::Options installer;
    installer.installPath = support / "Parlora" / "bin" / "ollama";
    if (!options_.installerDownloadURL.empty()) installer.downloadURL = options_.installerDownloadURL;
    installer_ = std::make_unique<OllamaInstaller>(std::move(installer));
    OllamaZombieSweeper::Options sweeper;
    if (!options_.sweeperProcRoot.empty()) sweeper.procRoot = options_.sweeperProcRoot;
    sweeper_ = std::make_unique<OllamaZombieSweeper>(std::move(sweeper));

    if (!options_.agentEnvironment) ownAgentEnvironment_ = std::make_unique<QtAgentEnvironment>(liveWorkers_);
    agentEnvironment_ = options_.agentEnvironment ? options_.agentEnvironment : ownAgentEnvironment_.get();
    notifications_ = std::make_unique<NotificationCenter>();
    CalendarService::Options calendar;
    calendar.dataHome = support;
    calendar.defaults = defaults_.get();
    calendar.clock = clock;
    calendar.refreshInterval = options_.calendarRefreshInterval;
    calendar_ = std::make_unique<CalendarService>(std::move(calendar));
    loginItem_ = std::make_unique<LoginItemService>(options_.loginItem);
    zipExports_ = std::make_unique<ZipExports>(workers_, options_.zipExport);
    // A deleted meeting is not exported any more: word of the deletion comes before its files go.
    connect(meetingChanges_.get(), &MeetingChanges::deleted, zipExports_.get(),
            [exports = zipExports_.get()](const Uuid& meeting, const QObject*) { exports->stop(meeting); });
    workers_.setMaxThreadCount(std::max(1, options_.workerThreads));
    // A chunk in flight per track of a recording, and the agent's request.
    liveWorkers_.setMaxThreadCount(3);
}

AppServices::~AppServices() {
    // A model download on a worker would keep the program from ending for minutes.
    transcription_->shutDown();
    diarization_->shutDown();
    // A half-made archive is removed rather than waited for.
    zipExports_->shutDown();
    // Nothing on these pools waits for this thread: what they report to it is queued.
    liveWorkers_.waitForDone();
    workers_.waitForDone();
    memoryPressure_->stopWatching();
    // The looks at the files hold nothing of the root (a copy of the probe, a guarded poster): one at
    // a share that never answers is left to the process's end when their pool goes.
}

Date AppServices::now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

std::optional<std::vector<float>> AppServices::extractEmbedding(std::span<const float> samples16k) {
    if (options_.embedder) return options_.embedder(samples16k);
    return diarization_->extractEmbedding(samples16k);
}

StreamingTranscriber::Backend AppServices::speechBackend() {
    StreamingTranscriber::Backend backend = StreamingTranscriber::servicesBackend(*transcription_, *diarization_, liveWorkers_);
    backend.embed = [this](const std::vector<float>& samples) { return extractEmbedding(samples); };
    return backend;
}

std::unique_ptr<TrackRecorder> AppServices::makeEnrollmentRecorder() {
    return options_.enrollmentRecorder ? options_.enrollmentRecorder() : nullptr;
}

std::unique_ptr<AudioCaptureService> AppServices::makeCaptureService() {
    if (options_.captureFactory) return options_.captureFactory(*storage_, speechBackend());
    AudioCaptureService::Collaborators collaborators;
    // The language of this root's settings; empty lets the engine decide.
    collaborators.streaming =
        std::make_shared<StreamingTranscriber>(AppSettings::transcriptionLanguage(*defaults_).value_or(""), speechBackend());
    collaborators.storage = storage_.get();
    collaborators.recordSystemAudio = [defaults = defaults_.get()] {
        return defaults->boolean(AppSettings::Key::recordSystemAudio).value_or(true);
    };
    return std::make_unique<AudioCaptureService>(std::move(collaborators));
}

void AppServices::takeUpLeftByTheLastRun() {
    // One job per change of the last run, under its key: a change of this run to the same file takes
    // its place, so a late try of the old state never lands over the new one. A job the disk refuses
    // is kept and tried again as any refused change, and named where such a change is. Its entries
    // stay in the spool until that job, or a later one of its key, is in place and synced, which ends
    // them (platform/foundation/DiskHelperSpool.h): a run that is killed, or whose quit still finds
    // the disk refusing, loses nothing of the last run's.
    std::vector<std::string> order;
    std::map<std::string, std::vector<platform::diskhelper::SpooledFile>> changes;
    std::map<std::string, std::string> groups;
    for (const platform::diskhelper::SpooledFile& file : options_.leftByTheLastRun) {
        // A helper puts it in place (its take-up waits for the disk) or syncs it: it is shown, and
        // left to that helper, which puts no older state over a later one.
        if (file.held) continue;
        const std::string key = file.key.empty() ? SerialWriter::fileKey(file.target) : file.key;
        auto& files = changes[key];
        if (files.empty()) order.push_back(key);
        // The later state of a file is the one that counts.
        std::erase_if(files, [&](const platform::diskhelper::SpooledFile& earlier) { return earlier.target == file.target; });
        files.push_back(file);
        groups[key] = file.group;
    }
    // Every older state in the spool, those a helper of the last run still syncs too: until a job of
    // its key has landed, none of this run's goes in place unsynced (SerialWriter::spooled). Only the
    // headers, which the spool's memory holds.
    if (!options_.savingLock.empty()) {
        // By the spool's one rule: the newest entry of each file, held or waiting.
        const platform::diskhelper::SpoolReading reading =
            platform::diskhelper::readByTheRule(platform::diskhelper::spoolFolder(options_.savingLock));
        for (const auto* entries : {&reading.waiting, &reading.held})
            for (const platform::diskhelper::SpooledFile& entry : *entries)
                writer_->spooled(entry.key.empty() ? SerialWriter::fileKey(entry.target) : entry.key, entry.group);
    }
    for (const std::string& key : order) {
        platform::Log::parlora("Start: " + key + ", which the last run left for a disk that did not take it, goes to the writer",
                               platform::LogLevel::warning);
        writer_->spooled(key, groups[key], changes[key].front().entry.parent_path());
        // Its entries are its journal already.
        std::vector<SerialWriter::Journaled> journal;
        for (const platform::diskhelper::SpooledFile& file : changes[key])
            journal.push_back({file.target, file.bytes, file.mode, file.entry});
        writer_->submit(
            key,
            [files = changes[key], roots = ownFolders(support_, defaults_->path())](const SerialWriter::Pass& pass) {
                for (const platform::diskhelper::SpooledFile& file : files) {
                    // The helper's road: every folder on the way reached without a link, also one
                    // planted since the start.
                    try {
                        writeOwnFileAtomically(roots, file.target, file.bytes, pass.replacing(file.mode));
                    } catch (const platform::NotOwnFile& refused) {
                        platform::Log::parlora("Start: " + file.target.string() + ", which the last run left, is not put in place: "
                                                   + refused.what(),
                                               platform::LogLevel::error);
                    }
                }
                return std::error_code();
            },
            {}, groups[key], std::move(journal));
    }
}

std::vector<std::filesystem::path> AppServices::ownFolders(const std::filesystem::path& applicationSupport,
                                                          const std::filesystem::path& defaultsFile) {
    const std::filesystem::path support =
        applicationSupport.empty() ? AppPaths::applicationSupportDirectory() : applicationSupport;
    const std::filesystem::path settings = defaultsFile.empty() ? platform::UserDefaults::standardPath() : defaultsFile;
    return {support / "Parlora", settings.parent_path()};
}

void AppServices::keepOwnLeftovers() {
    if (options_.leftByTheLastRun.empty()) return;
    std::vector<std::string> refused;
    options_.leftByTheLastRun = platform::diskhelper::keepOwn(std::move(options_.leftByTheLastRun),
                                                              ownFolders(options_.applicationSupport, defaults_->path()), &refused);
    for (const std::string& entry : refused)
        platform::Log::parlora("Start: not taken from the spool: " + entry, platform::LogLevel::error);
}

std::filesystem::path AppServices::trackEndsFolder() const {
    if (options_.savingLock.empty()) return {};
    return options_.savingLock.parent_path() / "parlora-track-ends";
}

std::map<std::filesystem::path, std::string> AppServices::allNotYetOnDisk(std::set<std::filesystem::path>* heldByAHelper) const {
    std::map<std::filesystem::path, std::string> later;
    for (auto it = options_.leftByTheLastRun.rbegin(); it != options_.leftByTheLastRun.rend(); ++it)
        if (!later.contains(it->target))
            if (std::optional<std::string> bytes = notYetOnDisk(it->target)) {
                later.emplace(it->target, std::move(*bytes));
                if (heldByAHelper && it->held) heldByAHelper->insert(it->target);
            }
    return later;
}

std::optional<std::string> AppServices::notYetOnDisk(const std::filesystem::path& file) const {
    for (auto it = options_.leftByTheLastRun.rbegin(); it != options_.leftByTheLastRun.rend(); ++it) {
        if (it->target != file) continue;
        const std::string key = it->key.empty() ? SerialWriter::fileKey(it->target) : it->key;
        // Until its helper has put it in place and synced it, which ends it (the disk holds it then),
        // or this run has written a later state of it.
        if (it->held) {
            if (!writer_->askedFor(key) && platform::diskhelper::lifeOf(it->entry) != platform::diskhelper::EntryLife::ended)
                return it->bytes;
            return std::nullopt;
        }
        // Once landed, or written anew by this run, the disk holds the latest.
        if (writer_->isPending(key) || writer_->refusals().contains(key)) return it->bytes;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace parlora
