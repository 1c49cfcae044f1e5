// kelm-link-demo: starts the device simulator as a child process on a
// pseudo-terminal, opens its port by name, attaches the Praxo link and walks
// through what the link does — link query, block transfers both ways, a busy
// device, a damaged frame answered by a resend — and then drives the device
// through the library's entry table: its information, its objects, an object
// written and one read back. Each step is printed.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_link/CommPort.h"
#include "device_link/PortWrapper.h"
#include "device_link/Praxo.h"
#include "device_link/PraxoLibrary.h"
#include "device_link/ReceiveThread.h"
#include "platform/ChildProcess.h"
#include "platform/ExecutablePath.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator, the demo's own port and the library are all given this name, which is how both
// ends meet.
constexpr const char* kPortName = "COM5";
constexpr uint32_t kBaudRate = 921600;

// Held for one whole line, because the device's reader thread prints at the same time as the main
// thread.
std::mutex gPrintMutex;

void Say(const char* prefix, const std::string& text) {
    std::lock_guard lock(gPrintMutex);
    std::printf("%s%s\n", prefix, text.c_str());
    std::fflush(stdout);
}
void Step(const std::string& title) { Say("\n== ", title); }
void Host(const std::string& text) { Say("   host   | ", text); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer text is cut to 255 characters; vsnprintf still ends it with a zero.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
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
    // Starts the child and then the one thread that reads its output. When the child cannot be
    // started there is no thread, and Stop has nothing to join.
    bool Start(const std::filesystem::path& program) {
        std::error_code error;
        child_ = platform::ChildProcess::Start(
            program, {"--port", kPortName, "--block-size", "1024"}, error);
        if (!child_) {
            Say("", "cannot start " + program.string() + ": " + error.message());
            return false;
        }
        // Runs until ReadLine gives no more lines, then sets ended_, so a waiting caller wakes at
        // once instead of sitting out its timeout.
        reader_ = std::thread([this] {
            while (auto line = child_->ReadLine(platform::kInfinite)) {
                // The prefix is 11 characters long and is dropped on the screen only; lines_ keeps
                // the full line. Printing comes before the line is queued, so whoever waits for it
                // goes on after it is visible.
                Say("   device | ", line->rfind("praxo-sim: ", 0) == 0 ? line->substr(11) : *line);
                std::lock_guard lock(mutex_);
                lines_.push_back(*line);
                lastLine_ = Clock::now();
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        return true;
    }

    // Waits for a line holding `text`; the line, or empty when none came.
    std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        // Lines are taken off the queue as they are searched: those before the match are gone for
        // later waits, those behind it stay. The queue is emptied before ended_ is looked at, so a
        // line that came just before the child ended is still found.
        std::unique_lock lock(mutex_);
        std::string found;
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

    // The simulator confirms a command by echoing it after "ok: ", and only that line, within
    // WaitFor's default 5 seconds, counts as success.
    bool Command(const std::string& command) {
        {
            // Old lines go before the command is written: "badcrc 1" is sent twice in this demo,
            // and a left-over "ok" must not confirm the second one. The inner block frees the
            // mutex, which WaitFor locks again.
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        return child_->WriteLine(command) && !WaitFor("ok: " + command).empty();
    }

    // Lets the device's echo of the last exchange reach the screen before the next step.
    void Settle() {
        // Returns once the device has printed nothing for 100 ms, or has ended. Silence wakes
        // nobody, so the wait looks at the clock again every 20 ms.
        std::unique_lock lock(mutex_);
        while (!ended_ && Clock::now() - lastLine_ < 100ms) changed_.wait_for(lock, 20ms);
    }

    // Asks the child to quit, waits up to 5 seconds, then terminates it and waits again; -1 means
    // no status was obtained. A second call finds neither child nor thread and returns -1.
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
        // The reader blocks in ReadLine without a time limit, so it can be joined only after the
        // child is told to end. It uses child_ until then, so the reset must come after the join.
        if (reader_.joinable()) reader_.join();
        child_.reset();
        return status;
    }

    // Covers the ways out that skip an explicit Stop: destroying a std::thread that is still
    // joinable ends the whole program.
    ~Device() { Stop(); }

private:
    std::unique_ptr<platform::ChildProcess> child_;
    std::thread reader_;
    // Guards lines_, lastLine_ and ended_, which the reader thread writes and the main thread
    // reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    Clock::time_point lastLine_ = Clock::now();
    bool ended_ = false;
};

std::vector<uint8_t> Pattern(size_t size) {
    // What the simulator's "outbound" command sends, so the demo can check it.
    std::vector<uint8_t> data(size);
    // Wraps at 256: byte 36 is 255, byte 37 is 6.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

C_PRAXO::ProgressHook ProgressPrinter() {
    return [](int percent, void*) { Host(Format("progress %d%%", percent)); };
}

// A private runtime folder, so the demo's port never shows up to a real agent.
std::filesystem::path MakeRuntimeDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelm-link-demo-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on `pattern` is the real folder name. An
    // empty path tells the caller that it failed.
    if (!::mkdtemp(pattern.data())) return {};
    ::setenv("KELM_RUNTIME_DIR", pattern.c_str(), 1);
    return pattern;
}

// Prints only on failure and hands `ok` back, so a step can test and report in one condition.
bool Check(bool ok, const std::string& what) {
    if (!ok) Say("FAILED: ", what);
    return ok;
}

// The walk through the link; false at the first step that does not go as it should.
bool RunSteps(Device& device, C_PRAXO& link) {
    // The steps build on each other: the query comes first because the transfers after it rely on
    // the block size it settles.
    Step("Link query: how large a block does the device take?");
    int result = link.QueryLink();
    device.Settle();
    Host(Format("QueryLink = %d, block size now %u bytes", result, link.MaxBlock()));
    // 1024 is the --block-size the simulator was started with.
    if (!Check(result == 1 && link.MaxBlock() == 1024, "link query")) return false;

    Step("Block transfer to the device: 3000 bytes");
    // At 1024 bytes a block this takes two full blocks and one of 952.
    const std::vector<uint8_t> outgoing = Pattern(3000);
    result = link.SendBulk(outgoing.data(), static_cast<uint32_t>(outgoing.size()), 4000,
                           ProgressPrinter());
    device.Settle();
    Host(Format("SendBulk = %d: blocks of at most %u bytes, each acknowledged, then a closing ACK",
                result, link.MaxBlock()));
    if (!Check(result == 0, "bulk transfer to the device")) return false;

    Step("Block transfer from the device: 5000 bytes after a go-on");
    // The console command is confirmed before the go-on frame is sent, so the device already knows
    // what to send when it is told to start.
    if (!Check(device.Command("outbound 5000"), "device console")) return false;
    std::vector<uint8_t> incoming(5000);
    link.SendEmpty(PF_FRAME_GO_ON);
    result = link.ReceiveBulk(incoming.data(), static_cast<uint32_t>(incoming.size()),
                              ProgressPrinter());
    device.Settle();
    Host(Format("ReceiveBulk = %d, content %s", result,
                incoming == Pattern(5000) ? "as sent" : "DIFFERENT"));
    // The result and the bytes are tested separately, as a transfer that ends normally does not by
    // itself show that the content is right.
    if (!Check(result == 0 && incoming == Pattern(5000), "bulk transfer from the device"))
        return false;

    Step("A busy device: it asks the host to wait 300 ms");
    if (!Check(device.Command("busy 1 300"), "device console")) return false;
    // Taken after the console's answer, so the time covers the query alone. It is only printed;
    // the step passes or fails on the result.
    auto start = Clock::now();
    result = link.QueryLink();
    const long elapsed = ElapsedMs(start);
    device.Settle();
    Host(Format(
        "QueryLink = %d after %ld ms: the link waited, sent the query again and got its answer",
        result, elapsed));
    if (!Check(result == 1, "busy handling")) return false;

    Step("A damaged frame: the device's first data block fails its check");
    // The damage is armed first, and && holds back the transfer until that is confirmed; otherwise
    // the first block could go out intact.
    if (!Check(device.Command("badcrc 1") && device.Command("outbound 2000"), "device console"))
        return false;
    // The buffer still holds the 5000-byte pattern, whose first 2000 bytes equal those expected
    // now. Without the zeros a transfer that wrote nothing could pass the comparison.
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
    // 1000 bytes fit into one block of 1024, so the damaged answer belongs to the only block sent.
    result = link.SendBulk(outgoing.data(), 1000, 4000, nullptr);
    device.Settle();
    Host(Format("SendBulk = %d: the link sent the block again and the second answer was good",
                result));
    return Check(result == 0, "resend after a bad answer");
}

// ---- the library's entry table ----

void PrintMessage(const char* text) { Host(Format("message hook: \"%s\"", text)); }
void PrintState(int status, int value) {
    Host(Format("state hook: status %d, value %d", status, value));
}

// Kept across transfers; the 0 that opens a new one is printed whatever came before.
int gLastPercent = -1;
// Prints 0, 100 and each change of the tens: 9 to 10 shows, 10 to 19 does not. The starting -1
// divides to 0, so a first call with 5 prints nothing.
void PrintProgress(int percent, void*) {
    // Every tenth percent is enough to show the transfer moving.
    if (percent == 0 || percent == 100 || percent / 10 != gLastPercent / 10) {
        Host(Format("progress %d%%", percent));
    }
    gLastPercent = percent;
}

std::string TypeText(uint8_t type) { return Format("%02X", type); }

// Lists the device's objects through find-first/find-next and a record read of each.
std::vector<uint16_t> ListObjects(const PF_EntryPoint& table) {
    // The numbers are all gathered before the first record is read, so no read falls between one
    // find-next and the following one.
    std::vector<uint16_t> numbers;
    uint16_t number = 0;
    PF_BinObject everything;  // type 0 and no name: every object
    // A number with bit 15 set is the device's "no more objects".
    for (int r = table.PF_ObjectFindFirst(&number, &everything); r == 0 && !(number & 0x8000);
         r = table.PF_ObjectFindNext(&number)) {
        numbers.push_back(number);
    }
    for (uint16_t n : numbers) {
        // No buffer is passed, as only the record is wanted here and not the object's data.
        const auto* record = static_cast<const PF_BinObject*>(table.PF_ReadObject(n, nullptr, 0));
        if (!record) {
            // An unreadable record is reported, but its number stays in the result, so the counts
            // compared before and after the writes include it.
            Host(Format("object %u: record not readable", n));
            continue;
        }
        Host(Format("object %u: type %s, \"%s\", version %08X, %u bytes%s%s", n,
                    TypeText(record->Type).c_str(), record->Name().c_str(), record->ulVersion,
                    record->ulSize,
                    record->ulFlags & PF_BinObject::kFlagCompressed ? ", compressed" : "",
                    record->ulFlags & PF_BinObject::kFlagEnciphered ? ", enciphered" : ""));
    }
    return numbers;
}

std::optional<uint16_t> FindByName(const PF_EntryPoint& table, const std::string& name) {
    PF_BinObject pattern;
    pattern.SetName(name);
    uint16_t number = 0;
    if (table.PF_ObjectFindFirst(&number, &pattern) != 0) return std::nullopt;
    return number;
}

// Opens the port anew through the library, so the caller must have closed its own first. Each step
// returns false at its first failed check.
bool RunLibrarySteps(Device& device) {
    Step("The device link library: start-up and its table of 29 entries");
    PraxoLibStartup(nullptr, kPraxoAttach, nullptr);
    const PF_EntryPoint* table = PF_GetEntryPoint();
    if (!Check(table != nullptr, "entry table")) return false;
    // Shows the state before anything is open; the answer is printed and not checked.
    Host(Format("PF_GetInfo before PF_Init: %s (nothing is open yet)",
                table->PF_GetInfo() ? "a record" : "null"));
    // The three hooks print what the library reports during the calls that follow.
    const bool opened =
        table->PF_Init(kBaudRate, kPortName, nullptr, PrintMessage, PrintProgress, PrintState);
    device.Settle();
    Host(Format("PF_Init(%s) = %s", kPortName, opened ? "true" : "false"));
    if (!Check(opened, "PF_Init")) return false;

    Step("Device information");
    const PF_DeviceInfo* info = table->PF_GetInfo();
    device.Settle();
    if (!Check(info != nullptr, "device information")) return false;
    // The serial number is split into its top 8 bits and its low 24: 0x01000002 prints as
    // 1-000002.
    Host(Format("device \"%s\", id %08X, class %u, hardware %08X, software %08X, serial %u-%06u",
                info->Name().c_str(), info->ulDevID, info->devClass, info->ulHardwareVersion,
                info->ulSoftwareVersion, info->ulSerialNum >> 24, info->ulSerialNum & 0xFFFFFF));

    Step("The objects in the device");
    const auto before = ListObjects(*table);
    device.Settle();
    if (!Check(!before.empty(), "object list")) return false;

    Step("Writing a firmware-like object: compressed, enciphered, stamped with its CRC-32");
    std::vector<uint8_t> firmware(20000);
    // Of every 64 bytes, 48 repeat the values 0 to 6 and 16 follow the index, so the data has much
    // to compress without being uniform.
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<uint8_t>((i % 64) < 48 ? i % 7 : i);
    PF_BinObject record;
    record.Type = 0xE3;
    record.SetName("demo-firmware");
    record.ulVersion = 0x00030005;
    record.ulSize = record.ulUncompressedSize = static_cast<uint32_t>(firmware.size());
    record.ulFlags = PF_BinObject::kFlagCompressed | PF_BinObject::kFlagEnciphered;
    int result = table->PF_WriteObject(&record, firmware.data());
    device.Settle();
    // ulSize held the plain size before the call and is printed here as the size sent, so the
    // plain size is taken from the vector.
    Host(Format("PF_WriteObject = %d: %zu plain bytes travelled as %u, CRC-32 %08X", result,
                firmware.size(), record.ulSize, record.ulCRC32));
    if (!Check(result == 0, "object write")) return false;
    // The device lists its objects on its own console, where the reader thread echoes them; only
    // the closing "ok" is tested.
    if (!Check(device.Command("objects"), "device console")) return false;

    Step("Writing a plain object and reading it back");
    std::vector<uint8_t> settings(3000);
    for (size_t i = 0; i < settings.size(); ++i) settings[i] = static_cast<uint8_t>(i * 13 + 1);
    PF_BinObject plain;
    plain.Type = 0x42;
    plain.SetName("demo-settings");
    plain.ulSize = plain.ulUncompressedSize = static_cast<uint32_t>(settings.size());
    result = table->PF_WriteObject(&plain, settings.data());
    device.Settle();
    Host(Format("PF_WriteObject = %d", result));
    // The device's number for the object is looked up by name, as the read below needs it.
    const auto number = FindByName(*table, "demo-settings");
    if (!Check(result == 0 && number.has_value(), "plain object write")) return false;
    // Starts as zeros while the written data begins with 1, so an untouched buffer cannot pass for
    // a good read.
    std::vector<uint8_t> readBack(settings.size());
    const void* read =
        table->PF_ReadObject(*number, readBack.data(), static_cast<uint32_t>(readBack.size()));
    device.Settle();
    Host(Format("PF_ReadObject(%u) %s: content %s", *number, read ? "read" : "failed",
                readBack == settings ? "as written" : "DIFFERENT"));
    if (!Check(read != nullptr && readBack == settings, "read back")) return false;

    Step("The objects now");
    const auto after = ListObjects(*table);
    device.Settle();
    // One more for each of the two objects written above.
    if (!Check(after.size() == before.size() + 2, "object list after the writes")) return false;

    Step("Closing the library");
    table->PF_CloseNow();
    Host("PF_CloseNow: receive thread stopped, port closed");
    return true;
}

}  // namespace

int main() {
    // Comes before the simulator starts and the port is opened, so the runtime folder is set by
    // the time either may need it.
    const std::filesystem::path runtimeDir = MakeRuntimeDir();
    if (runtimeDir.empty()) {
        std::perror("kelm-link-demo: runtime folder");
        return 1;
    }
    const std::filesystem::path simulator = platform::ExecutableDir() / "praxo-sim";

    bool ok = false;
    {
        // The inner block ends the device's life before the runtime folder is removed below.
        Device device;
        Step("Starting the device simulator");
        // The port is opened only after the simulator has printed its "ready" line; when the start
        // fails, the wait is skipped.
        if (device.Start(simulator) &&
            Check(!device.WaitFor("ready").empty(), "simulator did not come up")) {
            CCommPort port(false);
            port.SetPortName(kPortName);
            port.SetBaudRate(kBaudRate);
            if (Check(port.OpenConfigured(), std::string("cannot open ") + kPortName)) {
                Host(Format("opened %s (%s) at %u baud", kPortName, port.GetPortPath(), kBaudRate));
                port.ClearInput();
                // The wrapper, link and thread refer to objects declared before them, and C++
                // destroys them in reverse order, so none outlives what it points to.
                CPortWrapper wrapper(&port);
                wrapper.SetOpen(true);
                C_PRAXO link(4096, 4096);
                link.AttachPort(&wrapper);
                CReceiveThread receiveThread;
                // The sink and the link are in place before the thread starts, so the first bytes
                // received already have somewhere to go.
                receiveThread.InstallSink(&wrapper);
                receiveThread.Start(port);
                link.Reset(true);
                Host("link attached, receive thread running");

                ok = RunSteps(device, link);

                Step("Closing");
                // The thread stops first: it must no longer read the port or call the wrapper
                // while the link is detached and the port closed.
                receiveThread.Stop();
                link.AttachPort(nullptr);
                port.ClearInput();
                port.Close();
                Host("receive thread stopped and joined, port closed");
            }
        }
        // Runs only when the link steps passed, and after the block above has closed the port,
        // because the library opens the same one itself.
        if (ok) ok = RunLibrarySteps(device);
        // Called here to get the status for printing; the destructor's own call then finds nothing
        // left to do. The status does not change the demo's result.
        const int status = device.Stop();
        Host(Format("device simulator ended with status %d", status));
    }
    // With an error code remove_all reports a failure there instead of throwing, so a folder left
    // behind does not alter the outcome.
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir, ignored);
    Say("", ok ? "\nDemo finished: every step went as it should." : "\nDemo failed.");
    return ok ? 0 : 1;
}
