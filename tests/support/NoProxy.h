#pragma once

#include <cstdlib>

namespace testsupport {

// The fake servers listen on 127.0.0.1; a proxy set on the machine running the tests must not take
// their requests. Returns true so that a test file can run it once at start-up as a constant.
inline bool clearProxyEnvironment() {
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    return true;
}

} // namespace testsupport
