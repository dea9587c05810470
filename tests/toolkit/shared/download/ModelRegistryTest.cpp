/*
 * Checks how the registry base address is chosen, how model and dataset addresses are built from
 * it, and how proxy settings are read from the environment. The base override and the environment
 * variables outlive a single call, so the tests wrap them in scoped helpers to keep one case from
 * leaking into the next.
 */
#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace MR = sonexa::ModelRegistry;
using testsupport::ScopedEnv;

namespace {
// Clears the override on entry as well as on exit, so a test neither inherits an address nor
// leaves one behind, even when it returns early.
struct ResetOverride {
    ResetOverride() { MR::resetBaseURL(); }
    ~ResetOverride() { MR::resetBaseURL(); }
};
} // namespace

TEST(ModelRegistryTest, BaseAddressOrder) {
    struct Case {
        std::optional<std::string> overrideValue, registry, modelRegistry;
        std::string expected;
    };
    const Case cases[] = {
        {{}, {}, {}, MR::kDefaultBaseURL},
        {{}, "http://a", "http://b", "http://a"},
        {{}, {}, "http://b", "http://b"},
        {{}, "", "http://b", ""},
        {"http://o", "http://a", "http://b", "http://o"},
        {"", "http://a", {}, ""},
    };
    for (const Case& c : cases) {
        ResetOverride reset;
        ScopedEnv a("REGISTRY_URL", c.registry), b("MODEL_REGISTRY_URL", c.modelRegistry);
        if (c.overrideValue) MR::setBaseURL(*c.overrideValue);
        EXPECT_EQ(MR::baseURL(), c.expected);
    }
}

TEST(ModelRegistryTest, AddressesJoinWithoutEscaping) {
    ResetOverride reset;
    MR::setBaseURL("http://127.0.0.1:9");
    EXPECT_EQ(MR::apiModels("Tidewell/ls-eend-coreml", "tree/main"),
              "http://127.0.0.1:9/api/models/Tidewell/ls-eend-coreml/tree/main");
    EXPECT_EQ(MR::apiDatasets("Tidewell/x", "p"), "http://127.0.0.1:9/api/datasets/Tidewell/x/p");
    // The path is inserted as given, so "%20" stays "%20" and is not escaped a second time.
    EXPECT_EQ(MR::resolveModel("Tidewell/kokoro-82m-coreml", "a%20b/c.bin"),
              "http://127.0.0.1:9/Tidewell/kokoro-82m-coreml/resolve/main/a%20b/c.bin");
    EXPECT_EQ(MR::resolveDataset("Tidewell/x", "f"), "http://127.0.0.1:9/datasets/Tidewell/x/resolve/main/f");
    EXPECT_EQ(MR::datasetResolvePrefix("Tidewell/x"), "http://127.0.0.1:9/datasets/Tidewell/x/resolve/main");

    MR::setBaseURL("http://h/");
    // A trailing slash on the base is kept, which gives the double slash.
    EXPECT_EQ(MR::resolveModel("R", "p"), "http://h//R/resolve/main/p");
    MR::setBaseURL("");
    EXPECT_EQ(MR::apiModels("R", "tree/main"), "/api/models/R/tree/main");
}

TEST(ModelRegistryTest, RejectedTextsThrowWithTheWholeText) {
    ResetOverride reset;
    MR::setBaseURL("http://h");
    // The four paths hold a raw space, a malformed percent escape, a control byte and non-ASCII
    // bytes.
    for (const char* path : {"a b", "bad%zz", "\x01", "caf\xc3\xa9"}) {
        try {
            MR::resolveModel("R", path);
            ADD_FAILURE() << path;
        } catch (const MR::Error& e) {
            EXPECT_EQ(e.text, std::string("http://h/R/resolve/main/") + path);
            EXPECT_EQ(std::string(e.what()), "Invalid URL construction: " + e.text);
        }
    }
    // The base is checked too: the path is fine here and the port is not a number.
    MR::setBaseURL("http://h:notaport");
    EXPECT_THROW(MR::apiModels("R", "tree/main"), MR::Error);
}

TEST(ModelRegistryTest, ProxyDictionaryFromEnvironment) {
    struct Case {
        std::optional<std::string> https, http;
        size_t entries;
        std::vector<std::string> lines;
    };
    // A valid proxy adds three entries: enable flag, host and port. Both a scheme and a port are
    // required, and a rejected HTTPS value does not stop the HTTP one from being read, so the
    // fifth row still yields 3.
    const Case cases[] = {
        {"http://proxy.local:8080", {}, 3, {"Configured HTTPS proxy: proxy.local:8080"}},
        {"https://proxy.local:8080", {}, 3, {"Configured HTTPS proxy: proxy.local:8080"}},
        {{}, "http://proxy.local", 0, {"Invalid HTTP proxy URL: http://proxy.local"}},
        {"http://a:1", "http://b:2", 6, {"Configured HTTPS proxy: a:1", "Configured HTTP proxy: b:2"}},
        {"proxy.local:8080", "http://b:2", 3, {"Invalid HTTPS proxy URL: proxy.local:8080", "Configured HTTP proxy: b:2"}},
        {{}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        ScopedEnv a("https_proxy", c.https), b("http_proxy", c.http);
        testsupport::ScopedLogSink sink;
        testsupport::TempDir dir;
        // Declared after the directory, so it is destroyed before the directory that holds its
        // output file.
        testsupport::StderrCapture quiet(dir / "stderr");
        const auto dictionary = MR::proxyConfiguration();
        quiet.restore();
        // A missing dictionary and an empty one both count as 0 here.
        EXPECT_EQ(dictionary ? dictionary->size() : 0u, c.entries);
        EXPECT_EQ(sink->messages(), c.lines);
    }
    ScopedEnv a("https_proxy", "http://proxy.local:8080"), b("http_proxy", std::nullopt);
    const auto dictionary = *MR::proxyConfiguration();
    // std::get throws if the stored type differs, so these lines fix the value types as well as
    // the values.
    EXPECT_EQ(std::get<bool>(dictionary.at(MR::kHTTPSEnable)), true);
    EXPECT_EQ(std::get<std::string>(dictionary.at(MR::kHTTPSProxy)), "proxy.local");
    EXPECT_EQ(std::get<std::int64_t>(dictionary.at(MR::kHTTPSPort)), 8080);
    // The address is well formed, so the unknown proxy type is what makes this return false.
    EXPECT_FALSE(MR::applyProxy("http://a:1", "SOCKS"));
}
