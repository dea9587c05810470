#include "platform/defaults/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/defaults/DefaultsEncoding.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/DiskSync.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/FolderSync.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/log/Log.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDateTag = "$date";
constexpr const char* kDataTag = "$data";
constexpr const char* kJsonTag = "$json";

// The single member of a tagged value, when `value` is exactly {tag: ...}.
const nlohmann::json* tagged(const nlohmann::json& value, const char* tag) {
    if (!value.is_object() || value.size() != 1)
        return nullptr;
    auto it = value.find(tag);
    return it == value.end() ? nullptr : &*it;
}

nlohmann::json encode(const UserDefaults::Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UserDefaults::Date>)
                return {{kDateTag, detail::formatISO8601(v)}};
            else if constexpr (std::is_same_v<T, UserDefaults::Data>)
                return {{kDataTag, detail::encodeBase64(v)}};
            else if constexpr (std::is_same_v<T, nlohmann::json>)
                return {{kJsonTag, v}};
            else
                return nlohmann::json(v);
        },
        value);
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Moves an unusable settings file out of the way, so the next write cannot destroy it.
fs::path keepAside(const fs::path& file) {
    const std::string base = file.string() + ".corrupt-" + utcStamp();
    fs::path aside = base;
    for (int n = 1; fs::exists(aside); ++n)
        aside = base + "-" + std::to_string(n);
    std::error_code error;
    fs::rename(file, aside, error);
    if (error)
        return {};
    // It may hold the Azure key: private like the settings file itself, whatever mode it had.
    ::chmod(aside.c_str(), S_IRUSR | S_IWUSR);
    return aside;
}

// "line L, column C" of the byte where parsing stopped (1-based, counting bytes).
std::string placeOf(const std::string& text, std::size_t byte) {
    const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

UserDefaults::UserDefaults(fs::path file) : path_(std::move(file)) { load(); }

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(standardPath());
    return instance;
}

fs::path UserDefaults::standardPath() {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeDir = home && *home ? home : "";
        if (homeDir.empty()) {
            passwd entry{};
            passwd* result = nullptr;
            char buffer[4096];
            if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result)
                homeDir = result->pw_dir;
        }
        config = fs::path(homeDir) / ".config";
    }
    return config / "Parlora" / "defaults.json";
}

void UserDefaults::load() {
    std::error_code error;
    // Writes of this store that were killed before their rename hold settings (the Azure key among
    // them) in files nobody would ever read or remove.
    if (!path_.parent_path().empty())
        tempfiles::removeStaleTemporaries(path_.parent_path(), tempfiles::Patterns::withEarlierWriters);
    if (!fs::exists(path_, error))
        return;
    std::string problem;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
    } else {
        std::stringstream contents;
        contents << in.rdbuf();
        const std::string text = contents.str();
        try {
            auto parsed = platform::boundedjson::parse(text);
            if (parsed.is_object()) {
                values_ = std::move(parsed);
                return;
            }
            problem = "holds no JSON object";
        } catch (const nlohmann::json::parse_error& parseError) {
            // The parser's message quotes the text it read last, which may be the Azure key:
            // only the place goes to the log.
            problem = "is not valid JSON (" + placeOf(text, parseError.byte) + ")";
        }
    }
    in.close();
    const fs::path aside = keepAside(path_);
    if (aside.empty())
        Log::parlora("Settings file " + path_.string() + " " + problem +
                         "; it could not be moved aside either, starting with empty settings",
                     LogLevel::error);
    else
        Log::parlora("Settings file " + path_.string() + " " + problem + "; kept as " + aside.string() +
                         ", starting with empty settings",
                     LogLevel::error);
}

bool UserDefaults::adopt(const std::string& text) {
    try {
        auto parsed = platform::boundedjson::parse(text);
        if (!parsed.is_object()) return false;
        std::lock_guard lock(mutex_);
        values_ = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool UserDefaults::writeFile(const std::string& text) {
    ReplaceSteps steps;
    steps.makeFolder = true;
    steps.syncFile = [](int fd) { return syncToDisk(fd); };
    // The new name is an entry of the folder: until the folder is on the disk, a power cut may bring
    // the earlier settings back, or none at all after the first write. Counted as failed, the whole
    // file is written (and the folder synced) again with the next change. A folder one may write into
    // but not read (mode 0300) cannot be opened: the file is in place all the same, with nothing else
    // to sync it through.
    steps.syncFolder = [](const fs::path& folder) {
        const std::error_code unsynced = syncFolder(folder);
        return unsynced == std::errc::permission_denied ? std::error_code() : unsynced;
    };
    try {
        replaceFile(path_, text, S_IRUSR | S_IWUSR, steps);
        return true;
    } catch (const std::system_error& error) {
        Log::parlora("Cannot write the settings file " + path_.string() + ": " + error.what(), LogLevel::error);
        return false;
    }
}

std::optional<nlohmann::json> UserDefaults::raw(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return *it;
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& item : values_.items())
        result.push_back(item.key());
    return result;
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string& key) const {
    auto value = raw(key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return Value(value->get<std::string>());
    if (value->is_boolean())
        return Value(value->get<bool>());
    if (value->is_number_integer() && (!value->is_number_unsigned() ||
                                       value->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)))
        return Value(value->get<std::int64_t>());
    if (value->is_number())
        return Value(value->get<double>());
    if (tagged(*value, kDateTag))
        if (auto date = this->date(key))
            return Value(*date);
    if (tagged(*value, kDataTag))
        if (auto bytes = data(key))
            return Value(*bytes);
    if (const auto* json = tagged(*value, kJsonTag))
        return Value(*json);
    return Value(*value);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto value = raw(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    auto value = raw(key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
    auto value = raw(key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    auto value = raw(key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<UserDefaults::Date> UserDefaults::date(const std::string& key) const {
    auto value = raw(key);
    const auto* text = value ? tagged(*value, kDateTag) : nullptr;
    if (!text || !text->is_string())
        return std::nullopt;
    return detail::parseISO8601(text->get<std::string>());
}

std::optional<UserDefaults::Data> UserDefaults::data(const std::string& key) const {
    auto value = raw(key);
    const auto* text = value ? tagged(*value, kDataTag) : nullptr;
    if (!text || !text->is_string())
        return std::nullopt;
    return detail::decodeBase64(text->get<std::string>());
}

std::optional<nlohmann::json> UserDefaults::json(const std::string& key) const {
    auto value = raw(key);
    const auto* json = value ? tagged(*value, kJsonTag) : nullptr;
    if (!json)
        return std::nullopt;
    return *json;
}

void UserDefaults::set(const std::string& key, const std::string& value) { setValue(key, value); }
void UserDefaults::set(const std::string& key, const char* value) { setValue(key, std::string(value)); }
void UserDefaults::set(const std::string& key, bool value) { setValue(key, value); }
void UserDefaults::set(const std::string& key, int value) { setValue(key, std::int64_t(value)); }
void UserDefaults::set(const std::string& key, long value) { setValue(key, std::int64_t(value)); }
void UserDefaults::set(const std::string& key, long long value) { setValue(key, std::int64_t(value)); }
void UserDefaults::set(const std::string& key, double value) { setValue(key, value); }
void UserDefaults::set(const std::string& key, Date value) { setValue(key, value); }
void UserDefaults::set(const std::string& key, const Data& value) { setValue(key, value); }
void UserDefaults::setJSON(const std::string& key, const nlohmann::json& value) { setValue(key, Value(value)); }

void UserDefaults::setValue(const std::string& key, const Value& value) { store(key, encode(value)); }

void UserDefaults::remove(const std::string& key) { store(key, std::nullopt); }

void UserDefaults::writeThrough(Sink sink) {
    std::lock_guard ordered(submitting_);
    sink_ = std::move(sink);
}

void UserDefaults::store(const std::string& key, std::optional<nlohmann::json> encoded) {
    // A text that is not UTF-8 cannot be written as JSON: refused here, to the caller, before it is
    // among the values that every later write carries.
    if (encoded)
        (void)encoded->dump();
    {
        std::lock_guard ordered(submitting_);
        {
            std::lock_guard lock(mutex_);
            auto it = values_.find(key);
            if (encoded) {
                if (it != values_.end() && it->type() == encoded->type() && *it == *encoded && !unsaved_)
                    return;
                values_[key] = std::move(*encoded);
            } else {
                if (it == values_.end() && !unsaved_)
                    return;
                if (it != values_.end())
                    values_.erase(it);
            }
            ++version_;
        }
        // Each write carries the whole set: a value the disk refused stays in memory for this run
        // and goes out with the next change, so nothing is lost once the disk takes it.
        writeValues();
    }
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [id, observer] : observers_)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer(key);
}

void UserDefaults::writeValues() {
    std::string text;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        version = version_;
        try {
            text = values_.dump(2) + "\n";
        } catch (const std::exception& problem) {
            // store() lets in only values that dump; a write must not end the program all the same.
            Log::parlora("Cannot write the settings file " + path_.string() + ": " + problem.what(), LogLevel::error);
            unsaved_ = true;
            return;
        }
    }
    if (!sink_) {
        settle(version, writeFile(text));
        return;
    }
    sink_(path_, std::move(text), [this, version](std::error_code failure) {
        // The writer tries a refused write again until it lands: each reason is said once.
        bool news = false;
        {
            std::lock_guard lock(mutex_);
            news = failure && failure != lastFailure_;
            lastFailure_ = failure;
        }
        if (news)
            Log::parlora("Cannot write the settings file " + path_.string() + ": " + failure.message(), LogLevel::error);
        settle(version, !failure);
    });
}

void UserDefaults::settle(std::uint64_t version, bool written) {
    std::lock_guard lock(mutex_);
    if (version >= versionSettled_) {
        versionSettled_ = version;
        unsaved_ = !written;
    }
}

std::uint64_t UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    const auto id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void UserDefaults::removeObserver(std::uint64_t id) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(id);
}

} // namespace platform
