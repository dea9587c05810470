#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// A model-repository exchange that failed at the HTTP level or on disk. Transport failures
// (no connection, time-out) are platform::NetError and pass through as they are.
class ModelRepositoryError : public std::runtime_error {
public:
    enum class Kind {
        httpStatus,      // the host answered with a status outside 200...299 (status())
        htmlResponse,    // the host answered a listing with an HTML page
        invalidResponse, // a listing that is not a JSON array of entries
        offline,         // offline, and the local snapshot does not hold the files asked for
        fileSystem,      // a local folder or file could not be made, read or parsed
    };

    ModelRepositoryError(Kind kind, const std::string& message, int status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}

    Kind kind() const { return kind_; }
    int status() const { return status_; }

private:
    Kind kind_;
    int status_;
};

} // namespace vantor
