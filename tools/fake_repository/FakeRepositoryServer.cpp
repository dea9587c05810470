#include "FakeRepositoryServer.h"

#include <algorithm>
#include <fstream>
#include <regex>

#include <fnmatch.h>
#include <httplib.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {

namespace {

constexpr std::size_t pieceBytes = 64 * 1024;

bool hasParentStep(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

void answer(httplib::Response& response, int status, const std::string& kind, const std::string& message) {
    response.status = status;
    if (kind == "html")
        response.set_content("\n  <!DOCTYPE html>\n<html><head><title>" + std::to_string(status) +
                                 "</title></head><body><h1>" + message + "</h1></body></html>\n",
                             "text/html");
    else if (kind == "text")
        response.set_content(message, "text/plain");
    else if (kind == "empty")
        response.set_content("", "text/plain");
    else
        response.set_content(json{{"error", message}}.dump(), "application/json");
}

json entryFor(const fs::path& repoRoot, const fs::directory_entry& entry) {
    std::error_code error;
    bool folder = entry.is_directory(error);
    std::string relative = fs::relative(entry.path(), repoRoot, error).generic_string();
    std::uintmax_t size = folder ? 0 : entry.file_size(error);
    return json{{"type", folder ? "directory" : "file"},
                {"path", relative},
                {"size", error ? 0 : size},
                {"oid", std::to_string(std::hash<std::string>{}(relative))}};
}

} // namespace

FakeRepositoryServer::FakeRepositoryServer(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get("/.*", handler);
    server_->Post("/.*", handler);
}

FakeRepositoryServer::~FakeRepositoryServer() { stop(); }

bool FakeRepositoryServer::bind() {
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
        return port_ > 0;
    }
    if (!server_->bind_to_port(options_.host, options_.port)) return false;
    port_ = options_.port;
    return true;
}

bool FakeRepositoryServer::start() {
    if (!bind()) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Ready once the listening loop runs; the socket already accepts connections meanwhile.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

bool FakeRepositoryServer::run() {
    if (!bind()) return false;
    return server_->listen_after_bind();
}

void FakeRepositoryServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeRepositoryServer::baseURL() const {
    return "http://" + options_.host + ":" + std::to_string(port_);
}

json FakeRepositoryServer::stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return json{{"total", requests_.size()}, {"listings", listings_}, {"files", files_}, {"requests", requests_}};
}

void FakeRepositoryServer::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_ = json::array();
    listings_ = files_ = 0;
    options_.rules.clear();
}

void FakeRepositoryServer::addRule(Rule rule) {
    std::lock_guard<std::mutex> guard(mutex_);
    options_.rules.push_back(std::move(rule));
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::takeRule(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& rule : options_.rules) {
        if (rule.times == 0 || fnmatch(rule.pathGlob.c_str(), path.c_str(), 0) != 0) continue;
        if (rule.times > 0) --rule.times;
        return rule;
    }
    return std::nullopt;
}

void FakeRepositoryServer::record(const httplib::Request& request, const httplib::Response& response) {
    json entry{{"method", request.method},
               {"path", request.path},
               {"target", request.target},
               {"query", request.params.empty() ? "" : request.target.substr(request.target.find('?') + 1)},
               {"authorization", request.has_header("Authorization")
                                     ? json(request.get_header_value("Authorization"))
                                     : json(nullptr)},
               {"status", response.status}};
    std::lock_guard<std::mutex> guard(mutex_);
    if (request.path.starts_with("/api/models/")) ++listings_;
    else if (request.path.find("/resolve/") != std::string::npos) ++files_;
    if (!options_.logFile.empty()) {
        std::ofstream log(options_.logFile, std::ios::app);
        log << entry.dump() << "\n";
    }
    requests_.push_back(std::move(entry));
}

void FakeRepositoryServer::handle(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/__stats") {
        response.set_content(stats().dump(), "application/json");
        return;
    }
    if (path == "/__reset" && request.method == "POST") {
        reset();
        response.set_content("{}", "application/json");
        return;
    }
    if (path == "/__rules" && request.method == "POST") {
        try {
            json body = json::parse(request.body);
            Rule rule;
            rule.pathGlob = body.value("path", "*");
            rule.status = body.value("status", 0);
            rule.body = body.value("body", "json");
            rule.times = body.value("times", -1);
            rule.delayMs = body.value("delay_ms", 0);
            addRule(std::move(rule));
            response.set_content("{}", "application/json");
        } catch (const std::exception& error) {
            answer(response, 400, "json", error.what());
        }
        return;
    }

    if (auto rule = takeRule(path)) {
        if (rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
        if (rule->status != 0) {
            answer(response, rule->status, rule->body, "Injected failure for " + path);
            record(request, response);
            return;
        }
    }

    static const std::regex listing(R"(^/api/models/(.+?)/tree/([^/]+)(?:/(.*))?$)");
    static const std::regex file(R"(^/(.+?)/resolve/([^/]+)/(.+)$)");
    std::smatch match;
    bool isListing = std::regex_match(path, match, listing) && request.method == "GET";
    bool isFile = !isListing && std::regex_match(path, match, file) && request.method == "GET";

    if (!isListing && !isFile) {
        answer(response, 404, "json", "Unknown address " + path);
    } else if (hasParentStep(path)) {
        answer(response, 400, "json", "Invalid path");
    } else if (options_.token && request.get_header_value("Authorization") != "Bearer " + *options_.token &&
               (options_.gatedRepositories.empty() ||
                std::find(options_.gatedRepositories.begin(), options_.gatedRepositories.end(), match[1].str()) !=
                    options_.gatedRepositories.end())) {
        // As the hub answers a gated repository: no token at all is 401, a token without access 403.
        if (!options_.gatedRepositories.empty() && request.has_header("Authorization"))
            answer(response, 403, "json", "Access to model " + match[1].str() + " is restricted");
        else
            answer(response, 401, "json", "Invalid credentials in Authorization header");
    } else if (isListing) {
        std::string recursive = request.get_param_value("recursive");
        serveListing(match[1].str(), match[3].str(), recursive == "1" || recursive == "true", response);
    } else {
        serveFile(match[1].str(), match[3].str(), response);
    }
    record(request, response);
}

void FakeRepositoryServer::serveListing(const std::string& repo, const std::string& path, bool recursive,
                                        httplib::Response& response) {
    fs::path repoRoot = options_.root / repo;
    fs::path folder = path.empty() ? repoRoot : repoRoot / path;
    std::error_code error;
    if (!fs::is_directory(repoRoot, error)) return answer(response, 404, "json", "Repository not found");
    if (!fs::is_directory(folder, error)) return answer(response, 404, "json", "Entry not found");

    json entries = json::array();
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(folder, error))
            entries.push_back(entryFor(repoRoot, entry));
    } else {
        for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entryFor(repoRoot, entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const json& a, const json& b) { return a["path"].get<std::string>() < b["path"].get<std::string>(); });
    response.status = 200;
    response.set_content(entries.dump(), "application/json");
}

void FakeRepositoryServer::serveFile(const std::string& repo, const std::string& path, httplib::Response& response) {
    fs::path target = options_.root / repo / path;
    std::error_code error;
    if (!fs::is_regular_file(target, error)) return answer(response, 404, "json", "Entry not found");
    auto size = static_cast<std::size_t>(fs::file_size(target, error));
    auto stream = std::make_shared<std::ifstream>(target, std::ios::binary);
    response.status = 200;
    response.set_content_provider(size, "application/octet-stream",
                                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      std::vector<char> piece(std::min(length, pieceBytes));
                                      stream->seekg(static_cast<std::streamoff>(offset));
                                      stream->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                                      auto got = static_cast<std::size_t>(stream->gcount());
                                      if (got == 0) return false;
                                      return sink.write(piece.data(), got);
                                  });
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::parseFailure(const std::string& text) {
    auto equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    Rule rule;
    rule.pathGlob = text.substr(0, equals);
    std::vector<std::string> fields;
    std::string rest = text.substr(equals + 1);
    for (std::size_t start = 0;;) {
        auto colon = rest.find(':', start);
        fields.push_back(rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    try {
        rule.status = std::stoi(fields[0]);
        if (fields.size() > 1) rule.body = fields[1];
        if (fields.size() > 2) rule.times = std::stoi(fields[2]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (rule.status < 100 || rule.status > 599 || fields.size() > 3) return std::nullopt;
    if (rule.body != "json" && rule.body != "html" && rule.body != "text" && rule.body != "empty") return std::nullopt;
    return rule;
}

std::optional<FakeRepositoryServer::Rule> FakeRepositoryServer::parseDelay(const std::string& text) {
    auto equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    Rule rule;
    rule.pathGlob = text.substr(0, equals);
    try {
        std::size_t used = 0;
        rule.delayMs = std::stoi(text.substr(equals + 1), &used);
        if (used != text.size() - equals - 1 || rule.delayMs < 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return rule;
}

} // namespace testsupport
