/*
 * Pins down how a typed Ollama address becomes a host and port, and how a refusal is worded. The
 * first tests hand tables of texts to the static parser and check either the normalised address or
 * the kind, payload and German message of the OllamaError it throws. The fixture tests then give
 * such texts to an OllamaService through useServerAddress, with a fake server listening on a
 * loopback port, and check that usable ones reach it while unusable ones throw without a request.
 * Messages show the address with control characters written out and then shortened; the payload
 * keeps the raw text.
 */
#include "app/services/llm/OllamaServerAddress.h"

#include <gtest/gtest.h>

#include "app/services/llm/OllamaService.h"
#include "tools/fake_ollama/FakeOllamaServer.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

TEST(OllamaServerAddressTest, AcceptsWhatAPersonTypesAndNamesWhatIsWrongWithTheRest)
{
    struct Case {
        std::string text;
        std::string serverAddress; // empty: refused
        std::string fault;         // part of the refusal
    } cases[] = {
        {"127.0.0.1:11434", "127.0.0.1:11434", {}},
        {"http://127.0.0.1:11434", "127.0.0.1:11434", {}},
        {"http://127.0.0.1:11434/", "127.0.0.1:11434", {}},
        {"HTTP://localhost:8080", "localhost:8080", {}},
        {" ollama-box.lan:11434 \n", "ollama-box.lan:11434", {}},
        {"http://[::1]:11434/", "[::1]:11434", {}},
        {"127.0.0.1:08080", "127.0.0.1:8080", {}},
        {"https://127.0.0.1:11434", {}, "nur http://"},
        {"ftp://127.0.0.1:11434", {}, "das Schema „ftp://“ wird nicht unterstützt"},
        {"127.0.0.1", {}, "der Port fehlt"},
        {"http://localhost/", {}, "der Port fehlt"},
        {"127.0.0.1:", {}, "der Port fehlt"},
        {":11434", {}, "der Host fehlt"},
        {"127.0.0.1:0", {}, "der Port „0“ ist keine Zahl von 1 bis 65535"},
        {"127.0.0.1:65536", {}, "der Port „65536“"},
        {"127.0.0.1:11434x", {}, "der Port „11434x“"},
        {"127.0.0.1:99999999999", {}, "der Port „99999999999“"},
        {"http://127.0.0.1:11434/api", {}, "nach dem Port darf nichts folgen („/api“)"},
        {"127.0.0.1:11434?x=1", {}, "nach dem Port darf nichts folgen („?x=1“)"},
        {"http://user:pw@127.0.0.1:11434", {}, "Zugangsdaten"},
        {"my host:11434", {}, "der Host „my host“ enthält Zeichen"},
        {"::1:11434", {}, "eckigen Klammern"},
        {"[::1:11434", {}, "nicht geschlossen"},
        {"[::1]", {}, "der Port fehlt"},
        {"[zz]:11434", {}, "keine IPv6-Adresse"},
        {"[1:2:3]:11434", {}, "der Host „[1:2:3]“ ist keine IPv6-Adresse"},
        {"   ", {}, "leer"},
        // A mistyped scheme is named as the fault, not what follows it.
        {"htp:/127.0.0.1::11476x", {}, "ist nicht nutzbar: das Schema „htp:/“ wird nicht unterstützt, nur http://."},
        {"http:/127.0.0.1:11434", {}, "das Schema „http:/“ ist falsch geschrieben, richtig ist „http://“."},
        {"http:///127.0.0.1:11434", {}, "das Schema „http:///“ ist falsch geschrieben"},
        {"http:127.0.0.1:11434", {}, "das Schema „http:“ ist falsch geschrieben"},
        {"HTTPS:/127.0.0.1:11434", {}, "https:// wird nicht unterstützt"},
        {"://127.0.0.1:11434", {}, "das Schema „://“ wird nicht unterstützt"},
        {"x-ollama://127.0.0.1:11434", {}, "das Schema „x-ollama://“ wird nicht unterstützt"},
        {"http:11434", "http:11434", {}}, // a machine named "http" is no scheme
        {"127.0.0.1:11434/x://y", {}, "nach dem Port darf nichts folgen („/x://y“)"},
        // Names the name system can carry, and parts of them that no host has.
        {"localhost.:11434", "localhost.:11434", {}},
        {std::string(63, 'a') + ".lan:11434", std::string(63, 'a') + ".lan:11434", {}},
        {std::string(64, 'a') + ".lan:11434", {}, "Zeichen lang, erlaubt sind höchstens 63"},
        {"ollama..lan:11434", {}, "der Host „ollama..lan“ hat einen leeren Teil zwischen zwei Punkten"},
        {".lan:11434", {}, "leeren Teil"},
        {"...:11434", {}, "leeren Teil"},
    };
    // Rows are independent of each other, and the checks inside are non-fatal, so one wrong row
    // does not hide the results of those after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.serverAddress.empty()) {
            const auto address = OllamaServerAddress::parse(c.text);
            EXPECT_EQ(address.serverAddress, c.serverAddress);
            EXPECT_EQ(address.baseUrl, "http://" + c.serverAddress);
            continue;
        }
        try {
            OllamaServerAddress::parse(c.text);
            // Reached only when parse() returns. Without it, an address that is wrongly accepted
            // would pass the row, since all other checks sit in the catch block.
            ADD_FAILURE() << "accepted";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable);
            // The payload is the text before trimming: for the row of three blanks it is still
            // three blanks, and the message quotes them too.
            EXPECT_EQ(e.payload(), c.text);
            const std::string message = e.what();
            // rfind with position 0 can match at the very start or not at all, so this is a prefix
            // test. The longest refused text here has 64 + 10 = 74 characters, which is why the
            // message is expected to quote each one whole and without a length.
            EXPECT_EQ(message.rfind("Die Ollama-Adresse „" + c.text + "“ (PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: ", 0), 0U)
                << message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        }
    }
}

// A host no server can have (ten thousand characters) is refused at once and by name: nothing is
// looked up, and the message stays short enough to read wherever it is shown.
TEST(OllamaServerAddressTest, AHostNoServerCanHaveIsRefusedAtOnceAndNamedShortened)
{
    // Each round adds 64 characters, so the loop stops after 157 rounds at 10048.
    std::string labels; // 63-character parts: only the length of the whole is at fault
    while (labels.size() < 10000)
        labels += std::string(63, 'h') + ".";
    // Drops the dot after the last part, leaving a host of 10047 characters that has neither an
    // empty part nor one beyond 63.
    labels.pop_back();
    // The first and last host are one single part and so break the 63-character rule as well, yet
    // the message must speak of the whole length. 254 is the smallest length beyond the limit of
    // 253.
    for (const std::string& host : {std::string(10000, 'h'), labels, std::string(254, 'h')}) {
        const std::string text = host + ":11434";
        SCOPED_TRACE(host.size());
        try {
            OllamaServerAddress::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable);
            EXPECT_EQ(e.payload(), text) << "the payload keeps the whole address";
            const std::string message = e.what();
            // A text of up to 80 characters is shown whole. The shortest one here has 254 + 6 =
            // 260, so the shortened form is expected for each.
            const bool longText = text.size() > 80;
            // size() counts bytes, so the umlauts, quotation marks and the ellipsis weigh two or
            // three each. The bound still holds for an address of ten thousand characters, because
            // the message quotes 80 of them at most.
            EXPECT_LT(message.size(), 320U) << message;
            if (host.size() > 253) {
                // Written with the same grouping as in the message, so a host of 10000 characters
                // is looked for as "10.000".
                const std::string length = OllamaServerAddress::germanCount(host.size());
                EXPECT_NE(message.find("der Host ist " + length + " Zeichen lang, ein Rechnername hat höchstens 253."),
                          std::string::npos)
                    << message;
            }
            // Named by its beginning, its end (with the port) and its length.
            const std::string shown = longText ? host.substr(0, 59) + "…" + text.substr(text.size() - 20) : text;
            // The shown form is 59 leading characters, the ellipsis and the last 20, together 80;
            // those 20 are fourteen letters or dots of the host and ":11434". The length in
            // brackets is that of the whole address, not of the host: 10000 + 6 is written "10.006
            // Zeichen, ".
            const std::string length = longText ? OllamaServerAddress::germanCount(text.size()) + " Zeichen, " : "";
            EXPECT_EQ(message.rfind("Die Ollama-Adresse „" + shown + "“ (" + length +
                                        "PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: ",
                                    0),
                      0U)
                << message;
        }
    }
    // Digits are grouped in threes from the right with a dot; below 1000 there is none, and seven
    // digits need two.
    EXPECT_EQ(OllamaServerAddress::germanCount(10006), "10.006");
    EXPECT_EQ(OllamaServerAddress::germanCount(253), "253");
    EXPECT_EQ(OllamaServerAddress::germanCount(1234567), "1.234.567");
    // Characters, not bytes: a shortened text never cuts one in two.
    std::string text;
    // Each "ä" takes two bytes in UTF-8, so this text has 90 characters in 180 bytes. A cut after
    // 59 bytes would split the thirtieth letter.
    for (int i = 0; i < 90; ++i)
        text += "ä";
    const std::string shown = OllamaServerAddress::shortened(text);
    EXPECT_EQ(OllamaServerAddress::characterCount(shown), 80U);
    // The expected text is built by a lambda called on the spot: 59 letters, the ellipsis, 20
    // letters. Comparing the whole text also shows that the tail begins on a full character.
    EXPECT_EQ(shown, [] {
        std::string expected;
        for (int i = 0; i < 59; ++i)
            expected += "ä";
        expected += "…";
        for (int i = 0; i < 20; ++i)
            expected += "ä";
        return expected;
    }());
}

// Whether `text` holds a control character or a line break as it is (C0, DEL, C1, U+2028, U+2029).
bool holdsControlCharacter(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte from 0x80 upwards would be negative and pass for a control
        // character below 0x20; the cast prevents that.
        const auto c = static_cast<unsigned char>(text[i]);
        // Gives 0 beyond the end, which lies in none of the ranges below, so a text that breaks
        // off after 0xC2 or 0xE2 is neither read past its end nor reported.
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U; };
        // Matches the UTF-8 forms: C2 80 to C2 9F is the C1 range, E2 80 A8 and E2 80 A9 are the
        // two separators. A continuation byte must not count without its lead byte: the quotation
        // marks of the messages are E2 80 9E and E2 80 9C, and their last bytes would otherwise
        // look like C1 characters.
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) ||
            (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)))
            return true;
    }
    return false;
}

// An address with a line break or another control character inside is refused as such, and named
// with each of them written out: none reaches a message (nor the log, which takes the message).
TEST(OllamaServerAddressTest, AControlCharacterInsideIsRefusedAsSuchAndWrittenOutWhereverTheAddressIsNamed)
{
    // Some literals are split in two because a hex or octal escape takes in the digits after it:
    // "\x9b" followed directly by "31m" would be read as one longer escape. The row with the zero
    // byte gives its length, 11 + 1 + 4 = 16, since a plain C string would end at the zero.
    // Carriage return, line feed, U+0085 and U+2028 are reported as a line break; the other
    // characters are named one by one.
    struct Case {
        std::string text;
        std::string shown; // how the message names the address
        std::string fault;
    } cases[] = {
        {"127.0.0.1:1\r\nX-Injected: 1", R"(127.0.0.1:1\r\nX-Injected: 1)", "ist nicht nutzbar: sie enthält einen Zeilenumbruch."},
        {"127.0.0.1:11434\nGET / HTTP/1.1", R"(127.0.0.1:11434\nGET / HTTP/1.1)", "sie enthält einen Zeilenumbruch."},
        {"http://127.0.0.1\t:11434", R"(http://127.0.0.1\t:11434)", R"(sie enthält das Steuerzeichen „\t“.)"},
        {"127.0.0.1:11\a434", R"(127.0.0.1:11\x07434)", R"(sie enthält das Steuerzeichen „\x07“.)"},
        {"127.0.0.1:11434\x7f", R"(127.0.0.1:11434\x7F)", R"(sie enthält das Steuerzeichen „\x7F“.)"},
        {"ollama\x1b[31m.lan:11434", R"(ollama\x1B[31m.lan:11434)", R"(sie enthält das Steuerzeichen „\x1B“.)"},
        {std::string("127.0.0.1:1\0" "1434", 16), R"(127.0.0.1:1\x001434)", R"(„\x00“)"},
        {"127.0.0.1\xc2\x85:11434", R"(127.0.0.1\u0085:11434)", "sie enthält einen Zeilenumbruch."},
        {"127.0.0.1\xc2\x9b" "31m:11434", R"(127.0.0.1\u009B31m:11434)", R"(sie enthält das Steuerzeichen „\u009B“.)"},
        {"127.0.0.1\xe2\x80\xa8:11434", R"(127.0.0.1\u2028:11434)", "sie enthält einen Zeilenumbruch."},
        {"htp:/\r\n127.0.0.1", R"(htp:/\r\n127.0.0.1)", "sie enthält einen Zeilenumbruch."}, // before the scheme
    };
    for (const Case& c : cases) {
        // The trace is written out as well, so a failing row does not send a raw escape sequence
        // to the terminal.
        SCOPED_TRACE(OllamaServerAddress::visible(c.text));
        EXPECT_EQ(OllamaServerAddress::visible(c.text), c.shown);
        try {
            OllamaServerAddress::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable);
            EXPECT_EQ(e.payload(), c.text) << "the payload keeps the address as it was set";
            const std::string message = e.what();
            // This looks at the whole message, not just the quoted address, because the fault
            // names the character a second time.
            EXPECT_FALSE(holdsControlCharacter(message)) << OllamaServerAddress::visible(message);
            EXPECT_EQ(message.rfind("Die Ollama-Adresse „" + c.shown + "“ (PARLORA_OLLAMA_ADDRESS) ist nicht nutzbar: ", 0), 0U)
                << message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        }
    }
    // Blanks around the address are no part of it: a line break at its end is let through.
    EXPECT_EQ(OllamaServerAddress::parse("127.0.0.1:11434\r\n").serverAddress, "127.0.0.1:11434");
    // A text that is not an address at all is written out too, and shortened after that.
    const std::string text = std::string(200, 'h') + "\n" + std::string(200, 'h') + ":1";
    // The count in the message is that of the raw text, 200 + 1 + 200 + 2 = 403. Counted after
    // writing out it would be 404, as the line break becomes two characters.
    try {
        OllamaServerAddress::parse(text);
        ADD_FAILURE() << "accepted";
    } catch (const OllamaError& e) {
        const std::string message = e.what();
        EXPECT_FALSE(holdsControlCharacter(message));
        EXPECT_NE(message.find("(403 Zeichen, PARLORA_OLLAMA_ADDRESS)"), std::string::npos) << message;
    }
    // The ellipsis is E2 80 A6 and shares its first two bytes with U+2028, so this also shows that
    // the third byte decides.
    EXPECT_EQ(OllamaServerAddress::visible("127.0.0.1:11434 ä…"), "127.0.0.1:11434 ä…") << "printable text stays";
}

// Gives each test its own fake server on a loopback port. The port is known only after SetUp has
// started the server, so addresses are put together in the test bodies with port().
class OllamaServerAtAnAddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::FakeOllamaScript script;
        script.models = {"llama3.2:3b"};
        server = std::make_unique<testsupport::FakeOllamaServer>(script);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // server that has no port.
        ASSERT_GT(server->start(), 0) << "cannot bind a loopback port for the fake Ollama server";
    }
    std::unique_ptr<OllamaService> serviceAt(const std::string& address)
    {
        OllamaService::Options options;
        options.useServerAddress(address);
        // No program exists at this path, so the service cannot start a server of its own:
        // whatever answers in these tests is the fake one.
        options.binaryCandidates = {"/nonexistent/ollama"};
        options.foreignServerProbes = 0;
        options.ownServerProbes = 1;
        options.probePause = 1ms;
        return std::make_unique<OllamaService>(options);
    }
    std::string port() const { return std::to_string(server->port()); }

    std::unique_ptr<testsupport::FakeOllamaServer> server;
};

// "http://127.0.0.1:<port>" is how a person writes the address of a server that answers there.
TEST_F(OllamaServerAtAnAddressTest, AnAddressWithTheHttpSchemeReachesTheServerThatAnswersThere)
{
    for (const std::string& address : {"http://127.0.0.1:" + port(), "http://127.0.0.1:" + port() + "/", "127.0.0.1:" + port()}) {
        SCOPED_TRACE(address);
        auto service = serviceAt(address);
        // The scheme and the slash must be gone here, although the base URL used for requests
        // needs the scheme.
        EXPECT_EQ(service->options().serverAddress, "127.0.0.1:" + port()) << "what a started server would listen on";
        EXPECT_TRUE(service->isServerReachable());
        // Returns without looking for a binary because the server already answers; an attempt to
        // start one would throw, as the candidate does not exist.
        EXPECT_NO_THROW(service->ensureServerRunning());
        EXPECT_EQ(service->installedModels(), std::vector<std::string>{"llama3.2:3b"});
        EXPECT_EQ(service->generate("llama3.2:3b", "Hallo?", std::nullopt, std::nullopt, 0.4f, true, false), "Hallo");
    }
}

TEST_F(OllamaServerAtAnAddressTest, AnUnusableAddressIsReportedByNameAndNothingIsAsked)
{
    // A scheme the local server does not speak, a host no server can have, and a line break that
    // would forge a header: each is refused by name at once, before anything is looked up or asked.
    for (const std::string& address : {"https://127.0.0.1:" + port(), std::string(10000, 'h') + ":" + port(),
                                       "127.0.0.1:" + port() + "\r\nX-Injected: 1"}) {
        SCOPED_TRACE(address.substr(0, 40));
        // Taken before the service is built, so a look-up during construction would count against
        // the limit as well.
        const auto started = std::chrono::steady_clock::now();
        auto service = serviceAt(address);
        // The two status queries swallow the fault and answer "no" or an empty list, while the
        // calls below, which must do something, throw it.
        EXPECT_FALSE(service->isServerReachable());
        EXPECT_TRUE(service->loadedModels().empty());
        // Writing out comes before shortening, in the order the message uses. The other way round,
        // the escapes would lengthen a text that had already been cut.
        const std::string named = "„" + OllamaServerAddress::shortened(OllamaServerAddress::visible(address)) + "“";
        // Runs one call and wants exactly this kind of error, with the address quoted in its
        // message. An exception of another type is not caught here and ends the test as failed.
        const auto expectFault = [&](const std::function<void()>& call, const char* what) {
            try {
                call();
                ADD_FAILURE() << what << " did not fail";
            } catch (const OllamaError& e) {
                EXPECT_EQ(e.kind(), OllamaError::Kind::addressUnusable) << what << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << what << ": " << e.what();
            }
        };
        expectFault([&] { service->ensureServerRunning(); }, "ensureServerRunning");
        expectFault([&] { service->installedModels(); }, "installedModels");
        expectFault([&] { service->pullModel("llama3.2:3b", std::nullopt, {}); }, "pullModel");
        // Without the start, an absent server is otherwise reported as a missing model, so both
        // values are tried: the unusable address must win over that.
        for (bool ensureServer : {true, false})
            expectFault([&] { service->generate("llama3.2:3b", "Hallo?", std::nullopt, std::nullopt, 0.4f, ensureServer, false); },
                        ensureServer ? "generate" : "generate without starting");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "refused at once, not after a look-up";
    }
    // Two of the three addresses name the port this server listens on, so a request that slipped
    // through would be recorded here.
    EXPECT_TRUE(server->requests().empty()) << "nothing reached the server";
    // A remote server named by the caller is still asked.
    auto service = serviceAt("https://127.0.0.1:" + port());
    // A host passed with the call replaces the configured address, so a bad local setting does not
    // block it.
    EXPECT_EQ(service->installedModels(server->baseUrl()), std::vector<std::string>{"llama3.2:3b"});
    EXPECT_EQ(server->requests().size(), 1U) << "only the remote request reached the server";
}

} // namespace
} // namespace parlora
