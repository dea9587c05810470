// Feeds the repository client's listing parser. The input's first line names the folder listed
// ("" for the root), the rest is the host's answer.
// The only ways out are entries that all lie below that folder, with a size of -1 or more, or a
// ModelRepositoryError; anything else (another exception, a crash, a leak, an entry outside the
// folder, which the client would enter again or write outside its snapshot) is a finding.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/support/ModelRepositoryError.h"
#include "engine/support/RepositoryListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string folder(lineEnd == std::string_view::npos ? std::string_view() : input.substr(0, std::min<std::size_t>(lineEnd, 256)));
    const std::string_view body = lineEnd == std::string_view::npos ? input : input.substr(lineEnd + 1);
    try {
        for (const auto& entry : vantor::parseRepositoryListing(body, folder, "fuzz")) {
            if (!vantor::liesBelow(entry.path, folder) || entry.path.empty() || entry.size < -1) {
                std::fprintf(stderr, "entry \"%s\" (size %lld) taken for folder \"%s\"\n", entry.path.c_str(),
                             static_cast<long long>(entry.size), folder.c_str());
                std::abort();
            }
            if (!folder.empty() && entry.path.compare(0, folder.size() + 1, folder + "/") != 0) std::abort();
        }
    } catch (const vantor::ModelRepositoryError&) {
    }
    return 0;
}
