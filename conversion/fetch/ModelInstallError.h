#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace parlora {

// Why a model could not be installed, in kinds a screen can word.
class ModelInstallError : public std::runtime_error {
public:
    enum class Kind {
        noConnection,    // the model hub could not be reached, and no local copy of the checkpoint exists
        unavailable,     // the hub answered, but does not offer the checkpoint (or refused it)
        accessDenied,    // the hub wants accepted conditions and a token (401 or 403), and has none it takes
        noSpace,         // the disk is full
        damagedDownload, // the checkpoint's files are incomplete or broken (the message names the tensor)
        cancelled,       // a stop request ended it
        failed,          // anything else (the message says what)
        serverBusy,         // the hub asks to come back later (429, 503)
        serverError,        // the hub fails (another 5xx) or answers what no hub would (a broken or endless listing)
        interrupted,        // a transfer broke off in the middle, or brought less than the listing promised
        installedElsewhere, // another program is installing the same checkpoint right now
        tooSlow,            // a transfer arrived so slowly that it could not finish in reasonable time
    };
    ModelInstallError(Kind kind, const std::string& message, std::string repository = {})
        : std::runtime_error(message), kind_(kind), repository_(std::move(repository)) {}
    Kind kind() const { return kind_; }
    // The hub repository the failure belongs to, where an install fetches from several; else empty.
    const std::string& repository() const { return repository_; }

private:
    Kind kind_;
    std::string repository_;
};

} // namespace parlora
