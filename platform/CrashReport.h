// The pieces of a crash report, written while the process is failing: every
// function here is async-signal-safe (no allocation, no locks, no stdio), so
// that the report can be built inside a fault handler, whatever state the
// faulting thread left the heap or any lock in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash {

// The exception codes the report names (the numbering of the system the
// reports were first read on, kept so that reports stay comparable).
inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kInPageError = 0xC0000006;
inline constexpr std::uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kPrivilegedInstruction = 0xC0000096;
inline constexpr std::uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kFloatDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kFloatInexactResult = 0xC000008F;
inline constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kFloatOverflow = 0xC0000091;
inline constexpr std::uint32_t kFloatUnderflow = 0xC0000093;
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kIntegerOverflow = 0xC0000095;
inline constexpr std::uint32_t kCppException = 0xE06D7363;
inline constexpr std::uint32_t kFatalAppExit = 0x40000015;  // abort()

// "an Access Violation", ...; "an Unknown exception type" for a code not named.
const char* ExceptionName(std::uint32_t code);

// The code of a fault signal and its si_code.
std::uint32_t ExceptionCodeOfSignal(int signal, int signalCode);

// Collects report text in a fixed buffer and hands it on in chunks.
class ReportWriter {
public:
    using Sink = void (*)(const char* data, std::size_t size, void* context);

    ReportWriter(Sink sink, void* context) : sink_(sink), context_(context) {}
    ~ReportWriter() { Flush(); }
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    void Put(const char* text);
    void Put(const char* text, std::size_t size);
    void Put(char c);
    // Lower-case hex, zero-filled to `width` digits (0: no padding).
    void PutHex(std::uint64_t value, int width);
    void PutDecimal(std::uint64_t value);
    void Flush();

private:
    Sink sink_;
    void* context_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

// Hex digits of an address: as many as a pointer has.
inline constexpr int kAddressDigits = static_cast<int>(sizeof(std::uintptr_t) * 2);

// Copies `size` bytes at `address` into `into`; false when they cannot be read.
using MemoryReader = bool (*)(std::uintptr_t address, void* into, std::size_t size, void* context);

// The reader of the own process's memory: process_vm_readv, which fails
// with an error where a plain read would fault again.
bool ReadOwnMemory(std::uintptr_t address, void* into, std::size_t size, void* context);

// The most of a stack a report shows.
inline constexpr std::size_t kMaxStackShown = 12288;

// From stackPointer up to stackBase: its length, the viewed length when it is
// cut, then rows of four 32-bit words with their bytes as characters. A read
// that fails ends the dump with a line saying so.
void WriteStackDump(ReportWriter& out, std::uintptr_t stackPointer, std::uintptr_t stackBase,
                    MemoryReader read, void* context);

// One mapping of a /proc/<pid>/maps listing.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t offset = 0;
    const char* path = "";  // "" for anonymous memory; valid during the callback only
};

// Calls `visit` for every mapping read from `mapsFd` in listing order until it
// returns false. Lines longer than the internal buffer are cut.
void ForEachMapping(int mapsFd, bool (*visit)(const Mapping& mapping, void* context),
                    void* context);

// The most modules a report lists.
inline constexpr int kMaxModules = 1024;

// "Modules loaded:" and one line per ELF image mapped in the listing (the
// start of the file's first mapping, its entry point from the ELF header, the
// span up to its last mapping), in listing order.
void WriteModules(ReportWriter& out, int mapsFd, MemoryReader read, void* context);

}  // namespace platform::crash
