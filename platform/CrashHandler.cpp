/*
 * Writes a text report when the process dies of a fault signal or reaches std::terminate, and
 * manages the folder those reports lie in. InstallCrashHandler prepares the file prefix, program
 * path, alternate stack and stack bounds in globals ahead of time. OnFaultSignal and OnTerminate
 * then compete for the single report through TakeReport, fill a Fault and pass it to WriteReport,
 * after which the process ends by the default action. Large buffers are static because a handler
 * may run on a 64 KB stack, and they need no lock because only one thread reports.
 */
#include "platform/CrashHandler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "platform/CrashReport.h"

namespace platform {

namespace {

namespace fs = std::filesystem;
using crash::ReportWriter;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr const char* kCrashFilePrefix = "crash-";
constexpr const char* kCrashFileSuffix = ".txt";
constexpr const char* kSentSuffix = ".sent.txt";

// Stack bounds of the threads that hold a CrashHandlerThread (and the main
// thread). A slot is claimed with -1, filled, then published with the thread id.
struct StackSlot {
    std::atomic<pid_t> thread{0};
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};
// A fixed table that the handler can scan without a lock or an allocation. A thread that finds all
// 256 slots taken goes without one, and StackBaseOf then asks the memory map.
StackSlot gStacks[256];

char gProgramPath[4096] = "Unknown";
char gCrashPrefix[4096];  // "<folder>/crash-"
std::size_t gCrashPrefixLength = 0;
std::atomic<pid_t> gReportingThread{0};
alignas(16) char gMainAltStack[kAltStackSize];

pid_t CurrentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int ClaimStackSlot() {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return -1;
    void* address = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attributes, &address, &size) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!known) return -1;
    for (int i = 0; i < static_cast<int>(std::size(gStacks)); ++i) {
        pid_t free = 0;
        // The value -1 reserves the slot while matching no thread id, so StackBaseOf cannot pick
        // up half-written bounds; the release store below pairs with its acquire load.
        if (!gStacks[i].thread.compare_exchange_strong(free, -1)) continue;
        gStacks[i].low = reinterpret_cast<std::uintptr_t>(address);
        gStacks[i].high = gStacks[i].low + size;
        gStacks[i].thread.store(CurrentThread(), std::memory_order_release);
        return i;
    }
    return -1;
}

// The alternate stack belongs to the calling thread alone; it lets the handler run when the
// thread's own stack is exhausted.
bool SetAltStack(void* stack) {
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = kAltStackSize;
    return ::sigaltstack(&alt, nullptr) == 0;
}

// The facts a report is made of.
struct Fault {
    std::uint32_t code = 0;
    std::uintptr_t instruction = 0;
    std::uintptr_t stackPointer = 0;
    unsigned codeSegment = 0;
    bool hasAddress = false;  // for an access violation
    std::uintptr_t address = 0;
};

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

struct Outputs {
    int file;
};

void WriteToOutputs(const char* data, std::size_t size, void* context) {
    const Outputs& outputs = *static_cast<Outputs*>(context);
    if (outputs.file >= 0) WriteAll(outputs.file, data, size);
    WriteAll(STDERR_FILENO, data, size);
}

// Appends decimal digits, zero-filled to `width`, at `end`; returns the new end.
char* AppendNumber(char* end, std::uint64_t value, int width) {
    // Twenty digits hold the largest 64-bit value. They come out last first and are copied back
    // reversed: 7 with width 2 gives "07", and width 0 adds no zeros. No terminator is written.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) *end++ = '0';
    while (count > 0) *end++ = digits[--count];
    return end;
}

// "yyyyMMdd-HHmmss" of a UTC time, by calendar arithmetic (gmtime is not
// async-signal-safe).
char* AppendUtcStamp(char* end, std::int64_t seconds) {
    const std::int64_t days = seconds / 86400;
    const std::int64_t secondOfDay = seconds % 86400;
    // Counts days from 1 March of year 0, so that the leap day closes a year, and splits them into
    // eras of 400 years, 146097 days each. Day 11016 since 1970 gives z 730484, era 4, day 146096
    // of the era, year 399 and day 365 of that year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // mp counts months from March as 0 to February as 11. Day 365 gives mp 11 and day 29; month 2
    // adds one to the year, 399 + 1600 + 1, so the stamp starts with 20000229.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    end = AppendNumber(end, static_cast<std::uint64_t>(year), 4);
    end = AppendNumber(end, static_cast<std::uint64_t>(month), 2);
    end = AppendNumber(end, static_cast<std::uint64_t>(day), 2);
    *end++ = '-';
    end = AppendNumber(end, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
    end = AppendNumber(end, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
    return AppendNumber(end, static_cast<std::uint64_t>(secondOfDay % 60), 2);
}

// A new crash file; -1 when none can be made.
int OpenCrashFile() {
    if (gCrashPrefixLength == 0) return -1;
    // At most one reporter uses this buffer. The 64 extra bytes hold the stamp, the process id, a
    // retry number and the suffix, as in crash-20000229-000000-1234.1.txt.
    static char path[sizeof gCrashPrefix + 64];
    std::memcpy(path, gCrashPrefix, gCrashPrefixLength);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char* stampEnd = AppendUtcStamp(path + gCrashPrefixLength, now.tv_sec < 0 ? 0 : now.tv_sec);
    *stampEnd++ = '-';
    stampEnd = AppendNumber(stampEnd, static_cast<std::uint64_t>(::getpid()), 0);
    for (int attempt = 0; attempt < 10; ++attempt) {
        char* end = stampEnd;
        if (attempt > 0) {
            *end++ = '.';
            end = AppendNumber(end, static_cast<std::uint64_t>(attempt), 0);
        }
        std::memcpy(end, kCrashFileSuffix, std::strlen(kCrashFileSuffix) + 1);
        // O_EXCL refuses an existing name, so no earlier report is overwritten; only that case
        // moves on to the suffixes .1 to .9, and any other failure returns -1.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

struct Lookup {
    std::uintptr_t address;
    std::uintptr_t end;
    char path[4096];
    bool found;
};

bool FindMapping(const crash::Mapping& mapping, void* context) {
    Lookup& lookup = *static_cast<Lookup*>(context);
    if (lookup.address < mapping.start || lookup.address >= mapping.end) return true;
    lookup.found = true;
    lookup.end = mapping.end;
    const std::size_t length = std::min(std::strlen(mapping.path), sizeof lookup.path - 1);
    std::memcpy(lookup.path, mapping.path, length);
    lookup.path[length] = '\0';
    return false;
}

// The mapping that holds `address`, from a fresh reading of the maps.
bool LookUpMapping(Lookup& lookup) {
    lookup.found = false;
    lookup.path[0] = '\0';
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return false;
    crash::ForEachMapping(maps, FindMapping, &lookup);
    ::close(maps);
    return lookup.found;
}

std::uintptr_t StackBaseOf(std::uintptr_t stackPointer) {
    const pid_t self = CurrentThread();
    for (const StackSlot& slot : gStacks) {
        if (slot.thread.load(std::memory_order_acquire) != self) continue;
        // The pointer may lie outside the thread's own stack, and then the mapping that holds it
        // gives the end. With no mapping either, the pointer itself is returned, which leaves an
        // empty range to dump.
        if (stackPointer >= slot.low && stackPointer <= slot.high) return slot.high;
    }
    static Lookup lookup;
    lookup.address = stackPointer;
    return LookUpMapping(lookup) ? lookup.end : stackPointer;
}

void WriteReport(const Fault& fault) {
    Outputs outputs{OpenCrashFile()};
    {
        // The inner block ends the writer before the file it writes to is closed. With no file the
        // report still goes to stderr.
        ReportWriter out(WriteToOutputs, &outputs);
        out.Put(gProgramPath);
        out.Put(" caused ");
        out.Put(crash::ExceptionName(fault.code));
        out.Put(" (0x");
        out.PutHex(fault.code, 8);
        out.Put(")\r\n");

        static Lookup module;
        module.address = fault.instruction;
        LookUpMapping(module);
        out.Put("in module ");
        out.Put(module.path);
        out.Put(" at ");
        out.PutHex(fault.codeSegment, 4);
        out.Put(':');
        out.PutHex(fault.instruction, crash::kAddressDigits);
        out.Put(".\r\n");

        out.Put("ThreadId = 0x");
        out.PutHex(static_cast<std::uint64_t>(CurrentThread()), 8);
        out.Put("\r\n");

        utsname system{};
        if (::uname(&system) == 0) {
            out.Put("Operating system: ");
            out.Put(system.sysname);
            out.Put(' ');
            out.Put(system.release);
            out.Put(' ');
            out.Put(system.version);
            out.Put(' ');
            out.Put(system.machine);
            out.Put("\r\n");
        }
        if (fault.hasAddress) {
            out.Put("Location = 0x");
            out.PutHex(fault.address, crash::kAddressDigits);
            out.Put(" caused an access violation.\r\n");
        }
        crash::WriteStackDump(out, fault.stackPointer, StackBaseOf(fault.stackPointer),
                              crash::ReadOwnMemory, nullptr);
        const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            crash::WriteModules(out, maps, crash::ReadOwnMemory, nullptr);
            ::close(maps);
        }
    }
    if (outputs.file >= 0) ::close(outputs.file);
}

unsigned CurrentCodeSegment() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned short segment = 0;
    asm volatile("mov %%cs, %0" : "=r"(segment));
    return segment;
#else
    return 0;
#endif
}

void FillFromContext(Fault& fault, const void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    fault.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    fault.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    // This register slot packs several selectors; the low 16 bits are cs, so 0x2b000000000033
    // gives 0x33.
    fault.codeSegment = static_cast<unsigned>(uc->uc_mcontext.gregs[REG_CSGSFS] & 0xFFFF);
#elif defined(__aarch64__)
    fault.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    fault.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
#endif
}

// True for the one thread that reports. A thread that faults while another
// reports waits for the process to end; the reporting thread faulting again
// gets false and ends at once.
bool TakeReport() {
    const pid_t self = CurrentThread();
    pid_t none = 0;
    // The holder is never cleared, so a process makes one report. A failed exchange puts the
    // holder's id into none, which tells another thread's report from a fault inside this one.
    if (gReportingThread.compare_exchange_strong(none, self)) return true;
    if (none != self) {
        for (;;) ::pause();
    }
    return false;
}

void RestoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (TakeReport()) {
        Fault fault;
        fault.code = crash::ExceptionCodeOfSignal(signal, info->si_code);
        FillFromContext(fault, context);
        // si_addr holds a fault address only for some signals, so it is read for access violations
        // alone.
        if (fault.code == crash::kAccessViolation) {
            fault.hasAddress = true;
            fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        }
        WriteReport(fault);
    }
    // The signal stays blocked until the handler returns; then it ends the
    // process with the default action, as if no handler had been there.
    RestoreDefault(signal);
    ::raise(signal);
    errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
    if (TakeReport()) {
        Fault fault;
        fault.code = crash::kCppException;
        // No saved registers exist here, so the return address and this function's frame take
        // their place, and the stack dump runs upward from here through the callers.
        fault.instruction = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
        fault.stackPointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        fault.codeSegment = CurrentCodeSegment();
        WriteReport(fault);
    }
    // The abort that follows is this report's, not a fault of its own.
    RestoreDefault(SIGABRT);
    std::abort();
}

bool IsCrashFileName(const std::string& name) {
    // The length check keeps the subtraction from wrapping below zero. Sent reports end in .txt as
    // well and so pass this test too, which lets KeepNewestCrashReports count them.
    return name.rfind(kCrashFilePrefix, 0) == 0 && name.size() > std::strlen(kCrashFileSuffix) &&
           name.compare(name.size() - std::strlen(kCrashFileSuffix), std::string::npos,
                        kCrashFileSuffix) == 0;
}

bool IsSent(const std::string& name) {
    return name.size() >= std::strlen(kSentSuffix) &&
           name.compare(name.size() - std::strlen(kSentSuffix), std::string::npos, kSentSuffix) ==
               0;
}

// Crash files by name, which orders them by time.
std::vector<fs::path> CrashFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // A folder that cannot be opened gives an empty list, and an error while stepping ends the
    // walk with what was found.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && IsCrashFileName(it->path().filename().string()))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool InstallCrashHandler(const fs::path& crashFolder) {
    std::error_code error;
    fs::create_directories(crashFolder, error);
    if (error) return false;
    const std::string prefix = (crashFolder / kCrashFilePrefix).string();
    if (prefix.size() >= sizeof gCrashPrefix) return false;
    std::memcpy(gCrashPrefix, prefix.c_str(), prefix.size() + 1);
    gCrashPrefixLength = prefix.size();

    // readlink adds no terminator, so one byte is kept for it; on failure the name stays
    // "Unknown".
    const ssize_t length = ::readlink("/proc/self/exe", gProgramPath, sizeof gProgramPath - 1);
    if (length > 0) gProgramPath[length] = '\0';

    // Both calls serve only the thread that runs this function; others need a CrashHandlerThread.
    // Neither result stops the installation.
    SetAltStack(gMainAltStack);
    ClaimStackSlot();

    struct sigaction action {};
    action.sa_sigaction = OnFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask a different fault inside the handler can still arrive; TakeReport then
    // returns false and the process ends instead of reporting in a loop.
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(OnTerminate);
    return true;
}

// Build and destroy this on the thread it serves, because both the alternate stack and the slot
// belong to the calling thread. A failed mmap leaves the thread without the alternate stack, but a
// slot is still claimed.
CrashHandlerThread::CrashHandlerThread() {
    void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED) {
        if (SetAltStack(stack))
            altStack_ = stack;
        else
            ::munmap(stack, kAltStackSize);
    }
    slot_ = ClaimStackSlot();
}

CrashHandlerThread::~CrashHandlerThread() {
    if (slot_ >= 0) gStacks[slot_].thread.store(0, std::memory_order_release);
    if (altStack_) {
        stack_t off{};
        // Switched off before the memory is unmapped; otherwise the next fault handler on this
        // thread would run on memory that is gone.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(altStack_, kAltStackSize);
    }
}

std::vector<fs::path> UnsentCrashReports(const fs::path& crashFolder) {
    std::vector<fs::path> unsent;
    for (const fs::path& file : CrashFiles(crashFolder)) {
        if (!IsSent(file.filename().string())) unsent.push_back(file);
    }
    return unsent;
}

bool MarkCrashReportSent(const fs::path& report) {
    std::string name = report.filename().string();
    // Refusing a sent report avoids a second .sent; otherwise crash-A.txt becomes
    // crash-A.sent.txt. A failed rename returns false and leaves the report unsent.
    if (!IsCrashFileName(name) || IsSent(name)) return false;
    name.replace(name.size() - std::strlen(kCrashFileSuffix), std::string::npos, kSentSuffix);
    std::error_code error;
    fs::rename(report, report.parent_path() / name, error);
    return !error;
}

void KeepNewestCrashReports(const fs::path& crashFolder, std::size_t keep) {
    const std::vector<fs::path> files = CrashFiles(crashFolder);
    // Without this return the unsigned subtraction below would wrap. The list runs oldest first:
    // 12 files with keep 10 lose files 0 and 1, sent or not.
    if (files.size() <= keep) return;
    std::error_code error;
    for (std::size_t i = 0; i < files.size() - keep; ++i) fs::remove(files[i], error);
}

}  // namespace platform
