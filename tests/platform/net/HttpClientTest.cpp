/*
 * Puts HttpClient through real exchanges on the loopback interface and checks what it sends, how
 * statuses, redirects and failures come back, whether threads can share it and which proxy it
 * picks. An echo route hands the parsed request back in the response, while a bare socket server
 * shows the exact header lines that parsing would hide. The proxy fixture adds a second server in
 * the role of the proxy. Its tests ask for hosts under .invalid, a domain reserved never to
 * resolve, so an answer can only have come through that proxy.
 */
#include "platform/net/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LocalServer.h"
#include "testing/ChildProcess.h"

namespace {

using platform::HttpClient;
using platform::HttpRequest;
using platform::NetError;
using namespace std::chrono_literals;

// A client without time-outs of its own beyond a generous safety net, against a local server.
struct HttpClientTest : ::testing::Test {
    testsupport::ProxyFreeEnvironment environment;
    testsupport::LocalServer local;
    // An empty `proxy` leaves the choice to the environment, which the proxy tests below depend
    // on.
    HttpClient client{HttpClient::Options{.connectTimeout = 5s, .idleTimeout = 10s, .totalTimeout = 30s, .proxy = {}}};

    void SetUp() override {
        auto& s = local.server;
        // Echoes what arrived: method, body and every request header as "name: value|".
        auto echo = [](const httplib::Request& request, httplib::Response& response) {
            std::string headers;
            // The headers travel back inside one header value, which cannot hold line feeds, so
            // '|' separates them until receivedHeaders turns it into '\n'.
            for (const auto& [name, value] : request.headers)
                headers += name + ": " + value + "|";
            response.set_header("X-Method", request.method);
            response.set_header("X-Headers", headers);
            response.set_content(request.body, "application/octet-stream");
        };
        // httplib has one registration function per method, hence the branch for each name.
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            const std::string m = method;
            if (m == "GET") s.Get("/echo", echo);
            if (m == "POST") s.Post("/echo", echo);
            if (m == "PUT") s.Put("/echo", echo);
            if (m == "PATCH") s.Patch("/echo", echo);
            if (m == "DELETE") s.Delete("/echo", echo);
        }
        s.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("status body " + std::string(request.matches[1]), "text/plain");
        });
        s.Get("/old", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/new"); });
        s.Get("/new", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("moved here", "text/plain");
        });
        if (!local.start())
            FAIL() << "the local HTTP server cannot start: " << local.error();
    }

    // The request headers the echo route saw, as received.
    static std::string receivedHeaders(const platform::HttpResponse& response) {
        // Gives an empty string when the response has no X-Headers, so a search in it finds
        // nothing instead of throwing.
        std::string headers = response.headers.get("X-Headers").value_or("");
        std::replace(headers.begin(), headers.end(), '|', '\n');
        return headers;
    }
};

TEST_F(HttpClientTest, MethodsBodiesAndHeadersArriveExactly) {
    struct Case {
        std::string method;
        std::string body;
        std::optional<std::string> contentType;
    };
    // The binary body is passed with its length of 10, since a plain literal would end at the NUL
    // after three bytes. The cases without a content type check that none is made up for them.
    const std::vector<Case> cases = {
        {"GET", "", std::nullopt},
        {"POST", R"({"model":"llama3.2:3b","prompt":"hi","stream":false})", "application/json"},
        {"POST", std::string("bin\0ary\r\n\xff", 10), "application/octet-stream"},
        {"POST", "", std::nullopt},
        {"PUT", "put body", "text/plain"},
        {"PATCH", "patch", "text/plain"},
        {"DELETE", "", std::nullopt},
        {"POST", std::string(3 * 1024 * 1024, 'z'), "text/plain"}, // large enough for curl's Expect
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.url = local.url("/echo");
        request.body = c.body;
        request.headers.add("api-key", "k-123");
        if (c.contentType)
            request.headers.add("Content-Type", *c.contentType);
        const auto response = client.send(request);
        const std::string label = c.method + " " + std::to_string(c.body.size());
        EXPECT_EQ(response.status, 200) << label;
        EXPECT_EQ(response.headers.get("X-Method"), c.method) << label;
        EXPECT_EQ(response.body, c.body) << label;
        const std::string headers = receivedHeaders(response);
        // The line feed at the end makes the whole value count: "k-1234" would not match.
        EXPECT_NE(headers.find("api-key: k-123\n"), std::string::npos) << label << "\n" << headers;
        // For a POST, curl fills in a form content type of its own when none is set, so its
        // absence has to be checked as well.
        if (c.contentType)
            EXPECT_NE(headers.find("Content-Type: " + *c.contentType + "\n"), std::string::npos) << label;
        else
            EXPECT_EQ(headers.find("Content-Type"), std::string::npos) << label << "\n" << headers;
        // With an Expect header curl holds back a large body until the server answers 100 or a
        // wait runs out.
        EXPECT_EQ(headers.find("Expect"), std::string::npos) << label;
    }
}

// The request as bytes on the wire, read by a bare socket server that answers one request.
std::string captureRawRequest(const HttpClient& client, HttpRequest request) {
    // The request comes in with only a path as its URL; the address is put in front once the port
    // is known. An empty result means that the socket could not be set up, which the caller has to
    // check.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so bind picks a free one and getsockname reads it back. The
    // socket listens before the thread starts, so a connection made before accept is reached waits
    // in the queue.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    std::string received;
    // Needs a thread of its own because send below blocks until the reply arrives.
    std::thread server([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // Reads up to the blank line that ends the headers. The body may or may not have come
        // along with them, so tests should look at header lines only.
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        // A 204 carries no body, and Connection: close tells the client not to keep the connection
        // for another request.
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
    });
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + request.url;
    client.send(request);
    // The thread appends to `received` without a lock, so the string may be read only after the
    // join.
    server.join();
    ::close(listener);
    return received;
}

TEST_F(HttpClientTest, HeaderLinesOnTheWire) {
    HttpRequest request = HttpRequest::post("/api/chat", "{}");
    request.headers.add("api-key", "k-123");
    // curl takes a header given as a name and a colon with nothing after it as an order to leave
    // it out. An empty value needs special handling to reach the wire.
    request.headers.add("X-Empty", "");
    const std::string wire = captureRawRequest(client, request);
    ASSERT_FALSE(wire.empty()) << "no raw server on 127.0.0.1";
    EXPECT_TRUE(wire.starts_with("POST /api/chat HTTP/1.1\r\n")) << wire;
    // The CRLF on both sides makes each entry match a complete line. Content-Type and User-Agent
    // are not set in this test: they come from HttpRequest::post and from the client's defaults.
    for (const char* line : {"\r\nContent-Type: application/json\r\n", "\r\napi-key: k-123\r\n",
                             "\r\nX-Empty:\r\n", "\r\nContent-Length: 2\r\n", "\r\nUser-Agent: Parlora\r\n"})
        EXPECT_NE(wire.find(line), std::string::npos) << line << " missing in\n" << wire;
    EXPECT_EQ(wire.find("Expect"), std::string::npos) << wire;
}

TEST_F(HttpClientTest, ErrorStatusesAreStatusesNotExceptions) {
    for (int status : {200, 201, 204, 400, 401, 404, 429, 500, 503}) {
        platform::HttpResponse response;
        ASSERT_NO_THROW(response = client.get(local.url("/status/" + std::to_string(status))));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.isSuccess(), status >= 200 && status <= 299);
        // A 204 has no body by definition, although the handler sets one.
        if (status != 204) {
            EXPECT_EQ(response.body, "status body " + std::to_string(status));
        }
    }
    // No route matches here, so the status comes from httplib itself.
    EXPECT_EQ(client.get(local.url("/no/such/route")).status, 404);
}

TEST_F(HttpClientTest, RedirectsAreFollowed) {
    const auto response = client.get(local.url("/old"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "moved here");
    // The redirect names only the path "/new", so this also shows that it was resolved against the
    // first address.
    EXPECT_EQ(response.url, local.url("/new"));
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain");
    EXPECT_FALSE(response.headers.contains("Location")) << "only the final response's headers";
}

TEST_F(HttpClientTest, ExchangesThatCannotHappenThrowTheirKind) {
    const int closedPort = testsupport::freeLoopbackPort();
    struct Case {
        std::string url;
        NetError::Kind kind;
    };
    // A port where nobody listens, a scheme that does not exist and an IPv6 address without its
    // closing bracket.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/api/tags", NetError::Kind::cannotConnect},
        {"htp://127.0.0.1/", NetError::Kind::invalidURL},
        {"http://[::1/", NetError::Kind::invalidURL},
    };
    for (const auto& c : cases) {
        try {
            client.get(c.url);
            ADD_FAILURE() << c.url << " should fail";
        } catch (const NetError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.url << ": " << error.what();
            // The message has to name the URL, so that a log entry tells which exchange failed.
            EXPECT_NE(std::string(error.what()).find(c.url), std::string::npos) << error.what();
        }
    }
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    std::vector<std::future<int>> results;
    // std::launch::async forces real threads; with the default policy the calls might run one
    // after another inside get().
    for (int t = 0; t < 8; ++t)
        results.push_back(std::async(std::launch::async, [this, t] {
            int good = 0;
            for (int i = 0; i < 10; ++i) {
                // The text differs for each thread and request, so an answer delivered to the
                // wrong caller does not count as good.
                const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
                const auto response = client.post(local.url("/echo"), body, {{"Content-Type", "text/plain"}});
                good += response.status == 200 && response.body == body;
            }
            return good;
        }));
    for (auto& result : results)
        EXPECT_EQ(result.get(), 10);
}

// Requests through an HTTP proxy arrive at the proxy in absolute form.
struct ProxyTest : HttpClientTest {
    testsupport::LocalServer proxy;
    std::vector<std::string> proxied;
    // Guards `proxied`, which the proxy's server threads fill while the test's own thread reads
    // it.
    std::mutex proxiedMutex;

    void SetUp() override {
        HttpClientTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the setup would carry on.
        if (HasFatalFailure())
            return;
        proxy.server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(proxiedMutex);
            proxied.push_back(request.get_header_value("Host") + " " + request.target);
            response.set_content("via proxy", "text/plain");
        });
        if (!proxy.start())
            FAIL() << "the local proxy server cannot start: " << proxy.error();
    }
};

TEST_F(ProxyTest, ProxyFromTheEnvironmentOrGivenExplicitly) {
    const std::string proxyURL = proxy.url();
    const int deadPort = testsupport::freeLoopbackPort();
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(deadPort);

    ::setenv("http_proxy", proxyURL.c_str(), 1);
    // The client was built before the variable was set, so the environment must be read for the
    // request and not at construction.
    auto viaEnvironment = client.get("http://models.parlora.invalid/file.bin");
    EXPECT_EQ(viaEnvironment.body, "via proxy");

    ::setenv("http_proxy", deadProxy.c_str(), 1);
    // The environment now names a port where nobody listens, so this request succeeds only if it
    // really bypasses the proxy.
    HttpRequest direct = HttpRequest::get(local.url("/new"));
    direct.proxy = ""; // no proxy, whatever the environment says
    EXPECT_EQ(client.send(direct).body, "moved here");

    HttpRequest explicitProxy = HttpRequest::get("http://other.parlora.invalid/x?y=1");
    explicitProxy.proxy = proxyURL; // overrides the (dead) environment proxy
    EXPECT_EQ(client.send(explicitProxy).body, "via proxy");

    try {
        // The server itself can be reached, as the direct request above showed, so a failure to
        // connect must come from the dead proxy.
        client.get(local.url("/new"));
        ADD_FAILURE() << "the environment's dead proxy should be used";
    } catch (const NetError& error) {
        EXPECT_EQ(error.kind(), NetError::Kind::cannotConnect) << error.what();
    }

    std::lock_guard lock(proxiedMutex);
    // Two entries in order: neither the direct request nor the one sent to the dead proxy may show
    // up here.
    EXPECT_EQ(proxied, (std::vector<std::string>{"models.parlora.invalid http://models.parlora.invalid/file.bin",
                                                  "other.parlora.invalid http://other.parlora.invalid/x?y=1"}));
}

TEST_F(ProxyTest, ClientOptionsCarryADefaultProxy) {
    HttpClient proxied(HttpClient::Options{.idleTimeout = 10s, .proxy = proxy.url(), .userAgent = "Parlora"});
    EXPECT_EQ(proxied.get("http://hub.parlora.invalid/api").body, "via proxy");
    HttpRequest direct = HttpRequest::get(local.url("/new"));
    // An empty proxy on the request also overrides the client's default, not just the environment.
    direct.proxy = "";
    EXPECT_EQ(proxied.send(direct).body, "moved here");
}

} // namespace
