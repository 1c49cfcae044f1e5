// kelm-demo: starts the device simulator as a child process on a
// pseudo-terminal, opens its port by name, attaches the Praxo link and walks
// through what the link does — link query, block transfers both ways, a busy
// device, a damaged frame answered by a resend — printing each step.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_link/CommPort.h"
#include "device_link/PortWrapper.h"
#include "device_link/Praxo.h"
#include "device_link/ReceiveThread.h"
#include "platform/ChildProcess.h"
#include "platform/ExecutablePath.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPortName = "COM5";
constexpr uint32_t kBaudRate = 921600;

// Held for one whole line, since the main thread and the device's reader thread both print.
std::mutex gPrintMutex;

void Say(const char* prefix, const std::string& text) {
    std::lock_guard lock(gPrintMutex);
    std::printf("%s%s\n", prefix, text.c_str());
    std::fflush(stdout);
}
void Step(const std::string& title) { Say("\n== ", title); }
void Host(const std::string& text) { Say("   host   | ", text); }

// Text beyond 255 characters is cut off. The compiler can't check the arguments against the format
// here, so their types must match it by hand.
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The simulator child: its output is echoed as it comes, and the demo can wait
// for a line (its "ready" line, the "ok" to a console command).
class Device {
public:
    bool Start(const std::filesystem::path& program) {
        std::error_code error;
        child_ = platform::ChildProcess::Start(
            program, {"--port", kPortName, "--block-size", "1024"}, error);
        if (!child_) {
            Say("", "cannot start " + program.string() + ": " + error.message());
            return false;
        }
        // The only reader of the child's output. It prints each line, then queues it for WaitFor,
        // and it runs until the output ends, so Stop must end the child before joining.
        reader_ = std::thread([this] {
            while (auto line = child_->ReadLine(platform::kInfinite)) {
                // "praxo-sim: " is 11 characters long. It is dropped on the screen only; the queue
                // gets the full line.
                Say("   device | ", line->rfind("praxo-sim: ", 0) == 0 ? line->substr(11) : *line);
                std::lock_guard lock(mutex_);
                lines_.push_back(*line);
                lastLine_ = Clock::now();
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            // Wakes a waiter at once when the simulator dies, instead of letting it sit out its
            // timeout.
            ended_ = true;
            changed_.notify_all();
        });
        return true;
    }

    // Waits for a line holding `text`; the line, or empty when none came.
    std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        std::string found;
        // The test runs before the first wait, so a line that came earlier is found too. Lines are
        // used up as they are searched: with "a", "ready", "b" queued, a wait for "ready" drops
        // "a", returns "ready" and leaves "b".
        changed_.wait_for(lock, timeout, [&] {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (line.find(text) != std::string::npos) {
                    found = std::move(line);
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    bool Command(const std::string& command) {
        {
            std::lock_guard lock(mutex_);
            // Drops old answers before the command is written. "badcrc 1" is sent twice in the
            // demo, and a leftover "ok: badcrc 1" would otherwise confirm the second one too
            // early.
            lines_.clear();
        }
        return child_->WriteLine(command) && !WaitFor("ok: " + command).empty();
    }

    // Lets the device's echo of the last exchange reach the screen before the next step.
    void Settle() {
        // Returns once no line has come for 100 ms, looking again at least every 20 ms. Each new
        // line starts the 100 ms afresh, and the end of the output stops the wait.
        std::unique_lock lock(mutex_);
        while (!ended_ && Clock::now() - lastLine_ < 100ms) changed_.wait_for(lock, 20ms);
    }

    // Asks with "quit", waits up to 5 s, then terminates and waits up to 5 s more. The status is
    // -1 when there is no child or it gave none, so a second call, as from the destructor, does no
    // harm.
    int Stop() {
        int status = -1;
        if (child_) {
            child_->WriteLine("quit");
            auto exited = child_->Wait(5000ms);
            if (!exited) {
                child_->Terminate();
                exited = child_->Wait(5000ms);
            }
            status = exited.value_or(-1);
        }
        // The reader calls into child_ until the output ends, so it must be joined before child_
        // is reset.
        if (reader_.joinable()) reader_.join();
        child_.reset();
        return status;
    }

    // Also covers early exits: destroying a std::thread that is still joinable would end the
    // program.
    ~Device() { Stop(); }

private:
    std::unique_ptr<platform::ChildProcess> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // lines_, lastLine_ and ended_ are written by the reader and read by the main thread, always
    // under mutex_.
    std::deque<std::string> lines_;
    Clock::time_point lastLine_ = Clock::now();
    bool ended_ = false;
};

std::vector<uint8_t> Pattern(size_t size) {
    // What the simulator's "outbound" command sends, so the demo can check it.
    std::vector<uint8_t> data(size);
    // The bytes run 3, 10, 17 and so on, modulo 256: index 36 gives 255 and index 37 gives 262,
    // stored as 6. The run repeats after 256 bytes.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

C_PRAXO::ProgressHook ProgressPrinter() {
    return [](int percent, void*) { Host(Format("progress %d%%", percent)); };
}

// A private runtime folder, so the demo's port never shows up to a real agent.
std::filesystem::path MakeRuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-demo-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name from here on. The
    // variable set next must be there before the simulator starts, because the child inherits it.
    if (!::mkdtemp(pattern.data())) return {};
    ::setenv("KELM_RUNTIME_DIR", pattern.c_str(), 1);
    return pattern;
}

bool Check(bool ok, const std::string& what) {
    // Prints only on failure and passes `ok` through, so that it can stand inside a condition.
    if (!ok) Say("FAILED: ", what);
    return ok;
}

// The walk through the link; false at the first step that does not go as it should.
bool RunSteps(Device& device, C_PRAXO& link) {
    Step("Link query: how large a block does the device take?");
    int result = link.QueryLink();
    device.Settle();
    Host(Format("QueryLink = %d, block size now %u bytes", result, link.MaxBlock()));
    // The link was built for 4096 and the simulator started with 1024, so a block size of 1024
    // shows that the device's answer was taken over. The later transfers build on it: 3000 bytes
    // now need at least three blocks.
    if (!Check(result == 1 && link.MaxBlock() == 1024, "link query")) return false;

    Step("Block transfer to the device: 3000 bytes");
    const std::vector<uint8_t> outgoing = Pattern(3000);
    result = link.SendBulk(outgoing.data(), static_cast<uint32_t>(outgoing.size()), 4000,
                           ProgressPrinter());
    device.Settle();
    Host(Format("SendBulk = %d: blocks of at most %u bytes, each acknowledged, then a closing ACK",
                result, link.MaxBlock()));
    if (!Check(result == 0, "bulk transfer to the device")) return false;

    Step("Block transfer from the device: 5000 bytes after a go-on");
    // The device must know what to send before the go-on below sets it off.
    if (!Check(device.Command("outbound 5000"), "device console")) return false;
    std::vector<uint8_t> incoming(5000);
    link.SendEmpty(PF_FRAME_GO_ON);
    result = link.ReceiveBulk(incoming.data(), static_cast<uint32_t>(incoming.size()),
                              ProgressPrinter());
    device.Settle();
    Host(Format("ReceiveBulk = %d, content %s", result,
                incoming == Pattern(5000) ? "as sent" : "DIFFERENT"));
    if (!Check(result == 0 && incoming == Pattern(5000), "bulk transfer from the device"))
        return false;

    Step("A busy device: it asks the host to wait 300 ms");
    if (!Check(device.Command("busy 1 300"), "device console")) return false;
    // Started after the console command, so that only the link's own waiting is measured.
    auto start = Clock::now();
    result = link.QueryLink();
    // Read before Settle, which can add its own 100 ms. The time is only shown; the step passes on
    // the query's result.
    const long elapsed = ElapsedMs(start);
    device.Settle();
    Host(Format(
        "QueryLink = %d after %ld ms: the link waited, sent the query again and got its answer",
        result, elapsed));
    if (!Check(result == 1, "busy handling")) return false;

    Step("A damaged frame: the device's first data block fails its check");
    // The fault is set up first, so that it is waiting when the transfer's first block goes out.
    if (!Check(device.Command("badcrc 1") && device.Command("outbound 2000"), "device console"))
        return false;
    // Zeroed because the buffer still holds the last transfer, whose first 2000 bytes are the same
    // pattern; without this a transfer that wrote nothing could pass the comparison.
    incoming.assign(2000, 0);
    link.SendEmpty(PF_FRAME_GO_ON);
    result = link.ReceiveBulk(incoming.data(), static_cast<uint32_t>(incoming.size()), nullptr);
    device.Settle();
    Host(Format(
        "ReceiveBulk = %d: the link answered the bad block with a NAK and the device sent it again",
        result));
    if (!Check(result == 0 && incoming == Pattern(2000), "resend after a bad frame")) return false;

    Step("A damaged answer: the device's acknowledgement of a block fails its check");
    if (!Check(device.Command("badcrc 1"), "device console")) return false;
    // 1000 bytes fit into one block of 1024, so the damaged answer belongs to that block.
    result = link.SendBulk(outgoing.data(), 1000, 4000, nullptr);
    device.Settle();
    Host(Format("SendBulk = %d: the link sent the block again and the second answer was good",
                result));
    return Check(result == 0, "resend after a bad answer");
}

}  // namespace

int main() {
    const std::filesystem::path runtimeDir = MakeRuntimeDir();
    if (runtimeDir.empty()) {
        std::perror("kelm-demo: runtime folder");
        return 1;
    }
    const std::filesystem::path simulator = platform::ExecutableDir() / "praxo-sim";

    bool ok = false;
    {
        // The inner scope ends the simulator before the runtime folder is removed.
        Device device;
        Step("Starting the device simulator");
        if (device.Start(simulator) &&
            Check(!device.WaitFor("ready").empty(), "simulator did not come up")) {
            CCommPort port(false);
            port.SetPortName(kPortName);
            port.SetBaudRate(kBaudRate);
            if (Check(port.OpenConfigured(), std::string("cannot open ") + kPortName)) {
                Host(Format("opened %s (%s) at %u baud", kPortName, port.GetPortPath(), kBaudRate));
                port.ClearInput();
                CPortWrapper wrapper(&port);
                wrapper.SetOpen(true);
                C_PRAXO link(4096, 4096);
                link.AttachPort(&wrapper);
                CReceiveThread receiveThread;
                // The sink is in place before the thread starts, so the first bytes already have
                // somewhere to go. The link is reset only once the thread is running.
                receiveThread.InstallSink(&wrapper);
                receiveThread.Start(port);
                link.Reset(true);
                Host("link attached, receive thread running");

                ok = RunSteps(device, link);

                Step("Closing");
                // The reverse of the setup: the thread uses both the port and the wrapper, so it
                // stops before the link is detached and the port closed.
                receiveThread.Stop();
                link.AttachPort(nullptr);
                port.ClearInput();
                port.Close();
                Host("receive thread stopped and joined, port closed");
            }
        }
        // Reached on failed starts as well, where it gives -1. The status is printed but does not
        // change the demo's result.
        const int status = device.Stop();
        Host(Format("device simulator ended with status %d", status));
    }
    std::error_code ignored;
    // With an error_code the call reports failure without throwing, so a folder that can't be
    // removed does not turn a good run into a failed one.
    std::filesystem::remove_all(runtimeDir, ignored);
    Say("", ok ? "\nDemo finished: every step went as it should." : "\nDemo failed.");
    return ok ? 0 : 1;
}
