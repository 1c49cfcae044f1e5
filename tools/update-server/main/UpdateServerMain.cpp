// kelm-update-server: the fake update server as a program, for the demo and
// manual use. Prints the address it listens on, then each request's line as
// sent, until interrupted; posted bodies are kept in the folder's received/. Each --fault is used
// by one request to its page, in the order given.
//
//   kelm-update-server --folder DIR [--port N]
//       [--fault PAGE:status=N|cut=N|short=N|delay=MS|trickle=MS|redirect|close]...
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/update-server/FakeUpdateServer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: kelm-update-server --folder DIR [--port N] "
                 "[--fault PAGE:status=N|cut=N|short=N|delay=MS|trickle=MS|redirect|close]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    int port = 0;
    std::vector<std::pair<std::string, kelm::tools::ServerFault>> faults;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 65535) return Usage();
            port = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
            auto fault = kelm::tools::ParseServerFault(argv[++i]);
            if (!fault) return Usage();
            faults.push_back(*fault);
        } else {
            return Usage();
        }
    }
    if (folder.empty()) return Usage();

    kelm::tools::FakeUpdateServer server(folder);
    for (const auto& [page, fault] : faults) server.AddFault(page, fault);
    if (!server.Start(port)) {
        std::fprintf(stderr, "kelm-update-server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("listening on %s\n", server.Address().c_str());
    std::fflush(stdout);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    size_t shown = 0;
    while (!g_stop) {
        auto requests = server.Requests();
        for (; shown < requests.size(); ++shown) {
            const auto& request = requests[shown];
            std::printf("%s (%zu bytes)\n", request.requestLine.c_str(), request.body.size());
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.Stop();
    return 0;
}
