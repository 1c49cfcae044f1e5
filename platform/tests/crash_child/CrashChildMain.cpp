// A program that fails on purpose, in the way its first argument names, with
// the crash handler installed for the folder its second argument names. Its
// stderr goes to "stderr.txt" in that folder, so that a test can compare the
// report there with the crash file. Before failing it prints the id of the
// thread that fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/CrashHandler.h"

namespace {

void SayThread() {
    std::printf("%ld\n", static_cast<long>(::syscall(SYS_gettid)));
    std::fflush(stdout);
}

// Held in a variable so that the compiler cannot see the bad address coming.
volatile std::uintptr_t gBadAddress = 16;
volatile int gDeepest = 1 << 30;

void WriteThroughBadPointer() { *reinterpret_cast<volatile int*>(gBadAddress) = 1; }

__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth > gDeepest) return 0;
    return Recurse(depth + 1) + frame[0];
}

// Stands for the log client's lock: the report must not need it.
std::mutex gLogLock;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::string errors = std::string(argv[2]) + "/stderr.txt";
    const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errorFile < 0 || ::dup2(errorFile, STDERR_FILENO) < 0) return 3;
    // The test wants the report, not a core file in the build folder.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!platform::InstallCrashHandler(argv[2])) return 4;

    if (mode == "divide-in-thread") {
        std::thread([] {
            platform::CrashHandlerThread crashScope;
            SayThread();
            volatile int one = 1;
            volatile int zero = 0;
            volatile int result = one / zero;
            (void)result;
        }).join();
    } else if (mode == "bad-pointer") {
        SayThread();
        WriteThroughBadPointer();
    } else if (mode == "uncaught-exception") {
        SayThread();
        throw std::runtime_error("nobody catches this");
    } else if (mode == "fault-holding-locks") {
        SayThread();
        gLogLock.lock();
        ::flockfile(stderr);
        void* held = std::malloc(64);  // the heap is in use, too
        WriteThroughBadPointer();
        std::free(held);
    } else if (mode == "stack-overflow-in-thread") {
        std::thread([] {
            platform::CrashHandlerThread crashScope;
            SayThread();
            std::printf("%d\n", Recurse(0));
        }).join();
    }
    return 5;
}
