/*
 * Turns a fault into the text of a crash report. The dump and module functions format their lines
 * through a ReportWriter, whose fixed buffer goes to the caller's sink when it is full, on Flush
 * or on destruction. Memory that may be bad is read through a MemoryReader, so an unreadable
 * address comes back as false. The maps listing is streamed line by line to a visitor, which
 * gathers the mappings of one file in a ModuleScan and writes that module once the next one
 * begins.
 */
#include "platform/CrashReport.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::crash {

namespace {

struct NamedCode {
    std::uint32_t code;
    const char* name;
};

constexpr NamedCode kExceptionNames[] = {
    {0x40010005, "a Control-C"},
    {0x40010008, "a Control-Break"},
    {0x80000002, "a Datatype Misalignment"},
    {0x80000003, "a Breakpoint"},
    {0xC0000005, "an Access Violation"},
    {0xC0000006, "an In Page Error"},
    {0xC0000017, "a No Memory"},
    {0xC000001D, "an Illegal Instruction"},
    {0xC0000025, "a Noncontinuable Exception"},
    {0xC0000026, "an Invalid Disposition"},
    {0xC000008C, "a Array Bounds Exceeded"},
    {0xC000008D, "a Float Denormal Operand"},
    {0xC000008E, "a Float Divide by Zero"},
    {0xC000008F, "a Float Inexact Result"},
    {0xC0000090, "a Float Invalid Operation"},
    {0xC0000091, "a Float Overflow"},
    {0xC0000092, "a Float Stack Check"},
    {0xC0000093, "a Float Underflow"},
    {0xC0000094, "an Integer Divide by Zero"},
    {0xC0000095, "an Integer Overflow"},
    {0xC0000096, "a Privileged Instruction"},
    {0xC00000FD, "a Stack Overflow"},
    {0xC0000142, "a DLL Initialization Failed"},
    {0xE06D7363, "a Microsoft C++ Exception"},
};

constexpr std::size_t kWordsPerRow = 4;
constexpr std::size_t kWordSize = 4;
constexpr std::size_t kRowSize = kWordsPerRow * kWordSize;

// Puts the bytes together lowest first, so the row needs no alignment: 78 56 34 12 gives
// 0x12345678. The casts come before the shifts because a byte promotes to int, where a shift by 24
// could reach the sign bit.
std::uint32_t WordAt(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads up to the first character that is not a hex digit and leaves p there; false when there was
// no digit at all. Beyond 16 digits the high ones are shifted out.
bool ParseHex(const char*& p, std::uint64_t& value) {
    value = 0;
    const char* start = p;
    for (;; ++p) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return p != start;
}

void SkipField(const char*& p) {
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
}

// "start-end perms offset dev inode   path"
bool ParseMapsLine(char* line, Mapping& mapping) {
    const char* p = line;
    std::uint64_t start, end, offset;
    if (!ParseHex(p, start) || *p++ != '-' || !ParseHex(p, end)) return false;
    while (*p == ' ') ++p;
    SkipField(p);  // permissions
    if (!ParseHex(p, offset)) return false;
    while (*p == ' ') ++p;
    SkipField(p);  // device
    SkipField(p);  // inode
    mapping.start = static_cast<std::uintptr_t>(start);
    mapping.end = static_cast<std::uintptr_t>(end);
    mapping.offset = offset;
    // Points into the caller's line, which has to outlive its use. SkipField stops at the
    // terminator, so an anonymous mapping gets an empty path, and a path with spaces stays whole.
    mapping.path = p;
    return true;
}

// State carried from one mapping to the next: the module being gathered, valid while open is set,
// and the count already written. The path is copied because Mapping::path is gone after the
// callback.
struct ModuleScan {
    ReportWriter* out;
    MemoryReader read;
    void* context;
    char path[4096];
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
    bool open = false;
    int written = 0;
};

// An ELF image's entry point, relocated for position-independent images.
bool EntryPointOf(const ModuleScan& scan, std::uintptr_t& entry) {
    unsigned char header[32];
    if (!scan.read(scan.base, header, sizeof header, scan.context)) return false;
    // The literal is split because \x7f followed by E would be read as one longer hex escape.
    if (std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return false;
    const std::uint16_t type = static_cast<std::uint16_t>(header[16] | header[17] << 8);
    std::uint64_t value = 0;
    // Byte 4 is the ELF class. The entry field starts at 24 in both classes, so 32 bytes of header
    // are enough for either.
    if (header[4] == 2) {  // 64-bit: e_entry at 24, 8 bytes
        for (int i = 7; i >= 0; --i) value = value << 8 | header[24 + i];
    } else {  // 32-bit: 4 bytes
        value = WordAt(header + 24);
    }
    constexpr std::uint16_t kSharedObject = 3;
    // A shared object or position-independent program stores its entry relative to its load
    // address: 0x1040 with base 0x555500000000 gives 0x555500001040. A fixed-address program
    // stores the address itself.
    entry = static_cast<std::uintptr_t>(value) + (type == kSharedObject ? scan.base : 0);
    return true;
}

// Closes the module being gathered and writes its line. A file whose start is not a readable ELF
// header, such as mapped data, is passed over and not counted. Does nothing when no module is
// open, so WriteModules can call it at the end in any case.
void FinishModule(ModuleScan& scan) {
    if (!scan.open) return;
    scan.open = false;
    std::uintptr_t entry = 0;
    if (scan.written >= kMaxModules || !EntryPointOf(scan, entry)) return;
    ++scan.written;
    ReportWriter& out = *scan.out;
    out.Put(scan.path);
    out.Put(" BaseOfDll = 0x");
    out.PutHex(scan.base, 0);
    out.Put("; EntryPoint = 0x");
    out.PutHex(entry, 0);
    out.Put("; SizeOfImage = 0x");
    out.PutHex(scan.end - scan.base, 0);
    out.Put(";\r\n");
}

bool VisitForModules(const Mapping& mapping, void* context) {
    ModuleScan& scan = *static_cast<ModuleScan*>(context);
    // Further mappings of the same file only move the end, and anonymous memory in between does
    // not close the module: mappings at 0x1000-0x2000 and 0x3000-0x4000 give a size of 0x3000.
    if (scan.open && std::strcmp(mapping.path, scan.path) == 0) {
        scan.end = mapping.end;
        return true;
    }
    if (mapping.path[0] == '/' && mapping.offset == 0) {
        FinishModule(scan);
        const std::size_t length = std::strlen(mapping.path);
        if (length >= sizeof scan.path) return true;
        std::memcpy(scan.path, mapping.path, length + 1);
        scan.base = mapping.start;
        scan.end = mapping.end;
        scan.open = true;
    }
    return scan.written < kMaxModules;
}

}  // namespace

const char* ExceptionName(std::uint32_t code) {
    for (const auto& entry : kExceptionNames) {
        if (entry.code == code) return entry.name;
    }
    return "an Unknown exception type";
}

// The si_code refines only SIGBUS, SIGILL and SIGFPE; a value not listed there falls to the
// general code of its signal. Signals outside the five give 0.
std::uint32_t ExceptionCodeOfSignal(int signal, int signalCode) {
    switch (signal) {
        case SIGSEGV:
            return kAccessViolation;
        case SIGBUS:
            return signalCode == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
        case SIGILL:
            return signalCode == ILL_PRVOPC ? kPrivilegedInstruction : kIllegalInstruction;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTDIV:
                    return kIntegerDivideByZero;
                case FPE_INTOVF:
                    return kIntegerOverflow;
                case FPE_FLTDIV:
                    return kFloatDivideByZero;
                case FPE_FLTOVF:
                    return kFloatOverflow;
                case FPE_FLTUND:
                    return kFloatUnderflow;
                case FPE_FLTRES:
                    return kFloatInexactResult;
                case FPE_FLTSUB:
                    return kArrayBoundsExceeded;
                default:
                    return kFloatInvalidOperation;
            }
        case SIGABRT:
            return kFatalAppExit;
        default:
            return 0;
    }
}

void ReportWriter::Put(const char* text) { Put(text, std::strlen(text)); }

void ReportWriter::Put(const char* text, std::size_t size) {
    while (size > 0) {
        if (used_ == sizeof buffer_) Flush();
        std::size_t chunk = sizeof buffer_ - used_;
        if (chunk > size) chunk = size;
        std::memcpy(buffer_ + used_, text, chunk);
        used_ += chunk;
        text += chunk;
        size -= chunk;
    }
}

void ReportWriter::Put(char c) { Put(&c, 1); }

void ReportWriter::PutHex(std::uint64_t value, int width) {
    char digits[16];
    int count = 0;
    // Digits come out lowest first and are put in reverse. The loop runs at least once, so 0 gives
    // "0"; 0x1f with width 8 gives 0000001f. Sixteen digits hold any 64-bit value.
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = count; i < width; ++i) Put('0');
    while (count > 0) Put(digits[--count]);
}

void ReportWriter::PutDecimal(std::uint64_t value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
}

void ReportWriter::Flush() {
    if (used_ > 0) sink_(buffer_, used_, context_);
    used_ = 0;
}

bool ReadOwnMemory(std::uintptr_t address, void* into, std::size_t size, void*) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // A partial read counts as failure too, since the caller would take the whole buffer as
    // filled.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void WriteStackDump(ReportWriter& out, std::uintptr_t stackPointer, std::uintptr_t stackBase,
                    MemoryReader read, void* context) {
    // A stack pointer at or above the base gives length 0, not a huge wrapped difference.
    const std::size_t length = stackBase > stackPointer ? stackBase - stackPointer : 0;
    out.Put("\r\nStack length = ");
    out.PutDecimal(length);
    out.Put(" byte\r\n");
    std::size_t shown = length;
    if (shown > kMaxStackShown) {
        shown = kMaxStackShown;
        out.Put("Viewed stack length = ");
        out.PutDecimal(shown);
        out.Put(" byte\r\n");
    }
    out.Put("Stack:\r\n");
    // Bytes past the last whole word are not shown: 30 bytes give 7 words, in one row of four and
    // one of three.
    const std::size_t words = shown / kWordSize;
    for (std::size_t first = 0; first < words; first += kWordsPerRow) {
        const std::size_t inRow = words - first < kWordsPerRow ? words - first : kWordsPerRow;
        const std::uintptr_t address = stackPointer + first * kWordSize;
        unsigned char row[kRowSize];
        // The whole row is read before any of it is written, so a failed read leaves no half line.
        if (!read(address, row, inRow * kWordSize, context)) {
            out.Put("Exception encountered during stack dump.\r\n");
            return;
        }
        out.Put("0x");
        out.PutHex(address, kAddressDigits);
        out.Put(": ");
        for (std::size_t w = 0; w < inRow; ++w) {
            out.PutHex(WordAt(row + w * kWordSize), 8);
            out.Put(' ');
        }
        // Nine blanks stand for a missing word, eight digits and a space, so the characters line
        // up in a short last row too.
        for (std::size_t w = inRow; w < kWordsPerRow; ++w) out.Put("         ");
        for (std::size_t b = 0; b < inRow * kWordSize; ++b)
            out.Put(row[b] >= 32 && row[b] <= 126 ? static_cast<char>(row[b]) : '.');
        out.Put("\r\n");
    }
    out.Put("\r\n");
}

void ForEachMapping(int mapsFd, bool (*visit)(const Mapping& mapping, void* context),
                    void* context) {
    char chunk[1024];
    char line[4352];
    std::size_t lineLength = 0;
    bool cut = false;
    for (;;) {
        const ssize_t got = ::read(mapsFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                if (lineLength + 1 < sizeof line)
                    line[lineLength++] = chunk[i];
                else
                    cut = true;
                continue;
            }
            line[lineLength] = '\0';
            Mapping mapping;
            const bool parsed = ParseMapsLine(line, mapping);
            lineLength = 0;
            // Two long paths could be equal once cut, so the path is emptied, and VisitForModules
            // then passes the mapping over.
            if (cut) mapping.path = "";
            cut = false;
            if (parsed && !visit(mapping, context)) return;
        }
    }
}

void WriteModules(ReportWriter& out, int mapsFd, MemoryReader read, void* context) {
    out.Put("Modules loaded:\r\n");
    ModuleScan scan;
    scan.out = &out;
    scan.read = read;
    scan.context = context;
    ForEachMapping(mapsFd, VisitForModules, &scan);
    // The last module has no successor to close it.
    FinishModule(scan);
}

}  // namespace platform::crash
