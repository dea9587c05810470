// A stand-in for an Azure OpenAI chat-completion endpoint, for tests.
//   fake_azure <port> [script.json]
#include "tools/fake_azure/FakeAzureServer.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fake_azure <port> [script.json]\n";
        return 2;
    }
    testsupport::FakeAzureScript script;
    // Without a script file the defaults declared in FakeAzureScript apply.
    if (argc > 2) {
        std::ifstream in(argv[2]);
        script = testsupport::FakeAzureScript::fromJson(nlohmann::json::parse(in));
    }
    testsupport::FakeAzureServer server(script);
    // Holds main here for as long as the server listens, so the success return is reached only
    // after it ends. A port that cannot be bound gives exit code 1.
    if (!server.listenBlocking(std::atoi(argv[1]))) {
        std::cerr << "fake_azure: cannot listen on port " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
