#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// The per-user preferences store: flat keys with typed values, kept in one JSON file
// ($XDG_CONFIG_HOME/Parlora/defaults.json, else ~/.config/Parlora/defaults.json).
//
// In the file, text, booleans, integers and doubles are plain JSON values; a date is
// {"$date": "<ISO-8601 UTC with fractional seconds>"}, bytes are {"$data": "<base64>"} and a raw
// JSON value stored by a caller is {"$json": <value>}.
//
// A key that is missing, or whose value is not of the asked kind, reads as absent.
// A change applies at once and goes to the file as the whole latest set of values, atomically
// (temporary file + fsync + rename, then the folder synced), with file mode 0600 (the store holds an
// API key). Where the program hands its files to a writer of its own (writeThrough()), each write is
// handed over as the file's path and bytes, so that a setting switched on the UI thread never waits
// for a slow disk and the writer decides, as for every other file, whether to sync; otherwise (tools,
// tests) the change is written at once on the caller's thread. A file that cannot be parsed is moved
// aside to "<file>.corrupt-<UTC time stamp>" and reported through the log; the store then starts
// empty. A write that fails is logged; the values still apply to this process and go to the disk
// with the next change, or when the writer tries the refused write again.
//
// Thread rule: every member may be called from any thread; observers are called on the thread
// that made the change, after the store's lock is released. The lock of the values is never held
// across a write or a sync of the file.
class UserDefaults {
public:
    using Date = std::chrono::system_clock::time_point;
    using Data = std::vector<std::uint8_t>;
    using Value = std::variant<std::string, bool, std::int64_t, double, Date, Data, nlohmann::json>;
    // Called with the key whose value changed (set to a different value, or removed).
    using Observer = std::function<void(const std::string& key)>;
    // Puts `bytes` in place as the whole file `file` (its folder made first where missing, private to
    // the user), later; then calls `done` with why it failed, from any thread.
    using Sink = std::function<void(const std::filesystem::path& file, std::string bytes,
                                    std::function<void(std::error_code)> done)>;

    // Loads `file` (a missing file is an empty store). Nothing is written until the first change.
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The application's store at standardPath(), created on first use.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/Parlora/defaults.json; ~/.config/... when XDG_CONFIG_HOME is unset,
    // empty or not absolute.
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return path_; }
    // From now on each write is handed to `sink` instead of being made on the caller's thread. The
    // sink must outlive the store's last change, and call every `done` while the store lives.
    void writeThrough(Sink sink);

    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;

    // The stored value whatever its kind; absent when missing.
    std::optional<Value> object(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    // Integers read as doubles too.
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<Date> date(const std::string& key) const;
    std::optional<Data> data(const std::string& key) const;
    std::optional<nlohmann::json> json(const std::string& key) const;

    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value);
    void set(const std::string& key, bool value);
    void set(const std::string& key, int value);
    void set(const std::string& key, long value);
    void set(const std::string& key, long long value);
    void set(const std::string& key, double value);
    void set(const std::string& key, Date value);
    void set(const std::string& key, const Data& value);
    void setJSON(const std::string& key, const nlohmann::json& value);
    void setValue(const std::string& key, const Value& value);
    void remove(const std::string& key);

    // Takes `text`, the whole file as a run that ended left it for a disk that has not taken it yet,
    // for the values, in place of what the file holds; nothing is written, no observer is called. False
    // (nothing changes) where it holds no JSON object.
    bool adopt(const std::string& text);

    // Returns an id for removeObserver().
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t id);

private:
    void load();
    void store(const std::string& key, std::optional<nlohmann::json> encoded);
    // Writes the values as they are now: hands them to the sink, or writes them here. Takes
    // submitting_, so that the writes go out in the order of the values they hold.
    void writeValues();
    // A write of the values of `version` ended, or a later try of it.
    void settle(std::uint64_t version, bool written);
    [[nodiscard]] bool writeFile(const std::string& text);
    std::optional<nlohmann::json> raw(const std::string& key) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    bool unsaved_ = false; // the last write failed: the file lags behind the values
    nlohmann::json values_ = nlohmann::json::object();
    // Under mutex_. Each change counts one version of the values; the latest write that ended says
    // whether the file lags behind.
    std::uint64_t version_ = 0;
    std::uint64_t versionSettled_ = 0;
    std::error_code lastFailure_; // of the writer's last try, said once
    std::mutex submitting_; // from a copy of the values until its write is handed over (or done)
    Sink sink_;
    std::mutex observersMutex_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserverId_ = 1;
};

} // namespace platform
