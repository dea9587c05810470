#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// A change applies at once and is written soon after by a thread of the store's own, so that a
// setting switched on the UI thread never waits for a slow disk: always the whole latest set of
// values (a burst of changes may go to the disk as one write), one write at a time, atomically
// (temporary file + fsync + rename, then the folder synced), with file mode 0600 (the store holds an
// API key). A file that cannot be parsed is moved aside to "<file>.corrupt-<UTC time stamp>" and
// reported through the log; the store then starts empty. A write that fails is logged; the values
// still apply to this process and go to the disk with the next change or flush().
//
// Thread rule: every member may be called from any thread; observers are called on the thread
// that made the change, after the store's lock is released. The lock is never held across a write
// or a sync of the file.
class UserDefaults {
public:
    using Date = std::chrono::system_clock::time_point;
    using Data = std::vector<std::uint8_t>;
    using Value = std::variant<std::string, bool, std::int64_t, double, Date, Data, nlohmann::json>;
    // Called with the key whose value changed (set to a different value, or removed).
    using Observer = std::function<void(const std::string& key)>;

    // Loads `file` (a missing file is an empty store). Nothing is written until the first change.
    explicit UserDefaults(std::filesystem::path file);
    // Writes what is not on the disk yet, however long the disk takes.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The application's store at standardPath(), created on first use.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/Parlora/defaults.json; ~/.config/... when XDG_CONFIG_HOME is unset,
    // empty or not absolute.
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return path_; }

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

    // Waits until every change made before the call is on the disk (true), or returns false at
    // `deadline` (a disk still busy) or once the write failed (logged). When the last write failed,
    // this is its retry.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // Returns an id for removeObserver().
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t id);

private:
    void load();
    void store(const std::string& key, std::optional<nlohmann::json> encoded);
    // Asks the writer for a write of the values as they are now; under mutex_.
    void wantWrite();
    void writeInTurn();
    [[nodiscard]] bool writeFile(const nlohmann::json& contents);
    std::optional<nlohmann::json> raw(const std::string& key) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    bool unsaved_ = false; // the last write failed: the file lags behind the values
    nlohmann::json values_ = nlohmann::json::object();
    // The writer's side, under mutex_. Each change counts one version of the values; writes are
    // counted as they begin and end, so a flush knows which write carries what it waits for.
    std::uint64_t version_ = 0;
    std::uint64_t versionOnDisk_ = 0;
    std::uint64_t versionWriting_ = 0;
    std::uint64_t writesBegun_ = 0;
    std::uint64_t writesEnded_ = 0;
    bool writeWanted_ = false;
    bool closing_ = false;
    std::condition_variable writeWantedChanged_;
    std::condition_variable writeEnded_;
    std::jthread writer_; // started with the first write
    std::mutex observersMutex_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextObserverId_ = 1;
};

} // namespace platform
