#pragma once

#include <stdexcept>
#include <string>

namespace vantor {

// The model downloader's failure; its description is the message itself.
class ModelDownloaderError : public std::runtime_error {
public:
    enum class Kind { modelUnavailable };

    static ModelDownloaderError modelUnavailable(const std::string& message) {
        return ModelDownloaderError(Kind::modelUnavailable, message);
    }
    Kind kind() const { return kind_; }

private:
    ModelDownloaderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

} // namespace vantor
