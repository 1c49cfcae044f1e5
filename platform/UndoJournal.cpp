#include "platform/UndoJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/AsideFile.h"
#include "platform/Leftovers.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Appends one record whole or not at all: a record cut short is cut off
// again, so the next one still starts on a record's boundary.
bool Record(const fs::path& journal, const Replacement& replacement, std::error_code& error) {
    UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat before {};
    if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0) {
        error = LastError();
        return false;
    }
    std::string record = replacement.path.string();
    record += '\0';
    record += replacement.kept.string();
    record += '\0';
    ssize_t written;
    do {
        written = ::write(fd.get(), record.data(), record.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(record.size())) return true;
    error = written < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
    if (::ftruncate(fd.get(), before.st_size) != 0) {
        // Nothing more can be done: the reader leaves a record cut short out.
    }
    return false;
}

// A file named by a plain absolute path (no "." or ".." in it), and a kept
// name, if any, that is an aside name in the same folder.
bool IsRecordOfAFile(const Replacement& record) {
    const fs::path& path = record.path;
    if (!path.is_absolute() || path != path.lexically_normal() || !path.has_filename() ||
        path.filename() == "..")
        return false;
    return record.kept.empty() || (record.kept.parent_path() == path.parent_path() &&
                                   record.kept.filename().string().starts_with(kAsidePrefix) &&
                                   record.kept == record.kept.lexically_normal());
}

}  // namespace

bool ReplaceFile(const fs::path& fresh, const fs::path& target, std::error_code& error) {
    const char* journal = std::getenv(kUndoJournalVariable);
    if (journal && *journal) {
        // An installation runs one at a time, so an aside name beside the
        // file that belongs to a process now gone is what a killed
        // installation kept: it goes before this one keeps its own.
        RemoveLeftovers(target.parent_path(), kAsidePrefix);
        const fs::path kept = KeepAside(target, error);
        if (error) return false;
        if (!Record(journal, {target, kept}, error)) {
            std::error_code ignored;
            if (!kept.empty()) fs::remove(kept, ignored);
            return false;
        }
    }
    fs::rename(fresh, target, error);
    return !error;
}

std::vector<Replacement> ReadUndoJournal(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    return ParseUndoJournal(std::string((std::istreambuf_iterator<char>(in)), {}));
}

std::vector<Replacement> ParseUndoJournal(std::string_view text) {
    std::vector<fs::path> fields;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string_view::npos;
         start = end + 1)
        fields.emplace_back(text.substr(start, end - start));
    std::vector<Replacement> replacements;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        Replacement replacement{fields[i], fields[i + 1]};
        if (IsRecordOfAFile(replacement)) replacements.push_back(std::move(replacement));
    }
    return replacements;
}

}  // namespace platform
