// Fuzzes the dispatch of the utility's command pipe as a whole: request texts
// in, their replies out, on one service object with no devices. The input
// holds one request or several separated by NUL bytes (a request never holds
// one), so that a request may meet what an earlier one left, e.g. the options
// it stored. Every reply is nothing, or one XML element the utility can read,
// and no request leaves a thread behind. The service's queues are closed
// first, so the tasks a request queues are dropped at once on this thread
// (reporting their end as every dropped task does) instead of reaching for a
// device or the update server; each input starts from an empty registry, so
// inputs do not change each other.
#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/commands/UtilityCommands.h"
#include "agent/service/ServiceAdapter.h"
#include "foundation/XmlDocument.h"
#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TestSandbox;

const TestSandbox& Sandbox() {
    static const TestSandbox sandbox("utility-command-fuzz", TestSandbox::UserFolders::Inside);
    return sandbox;
}

std::vector<std::string> Requests(std::string_view input) {
    std::vector<std::string> requests;
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        requests.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    return requests;
}

long ThreadCount() {
    std::error_code ignored;
    const fs::directory_iterator tasks("/proc/self/task", ignored);
    return std::distance(tasks, fs::directory_iterator());
}

// A joined thread may stay listed for a moment while the kernel lets it go;
// one that is still there after seconds was left behind.
bool ThreadsBackTo(long count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() != count) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ignored;
    fs::remove_all(Sandbox().Path() / "registry", ignored);
    const long threadsBefore = ThreadCount();
    std::vector<std::string> replies;
    {
        Zuv::Service::CServiceAdapter service(nullptr);
        service.Shutdown();
        Zuv::Service::CUtilityCommands commands(service, [] {});
        for (const std::string& request :
             Requests(std::string_view(reinterpret_cast<const char*>(data), size)))
            replies.push_back(commands._process_pipe_command(request));
    }  // the service joins the threads that sent its notifications
    if (!ThreadsBackTo(threadsBefore)) std::abort();
    for (const std::string& reply : replies) {
        if (reply.empty()) continue;
        TiXmlDocument document;
        if (!ZR480::Utilities::ParseXmlDocument(document, reply) || !document.RootElement())
            std::abort();
    }
    return 0;
}
