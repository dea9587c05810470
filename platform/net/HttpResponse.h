#pragma once

#include <string>

#include "platform/net/HttpHeaders.h"

namespace platform {

// The answer to an HttpRequest. Every HTTP status is a response; none is an exception.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers; // of the final response when redirects were followed
    std::string body;    // empty for streamed exchanges; the error body (bounded) for downloads
    std::string url;     // the address finally answered, after redirects

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

} // namespace platform
