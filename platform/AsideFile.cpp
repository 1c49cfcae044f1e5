/*
 * Builds a complete new file beside a target, or gives an existing entry a second name in its own
 * folder. CopyAside and WriteAside supply the fill step for MakeAside; KeepAside and MoveAside
 * supply the naming step for NewNameBeside. Failures travel through errno, which must survive
 * until LastError copies it into error. A success leaves error as it was, so callers should pass
 * it in cleared.
 */
#include "platform/AsideFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "platform/Leftovers.h"
#include "platform/NewFile.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

bool WriteAll(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool CopyAll(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!WriteAll(to, {buffer, static_cast<size_t>(got)})) return false;
    }
}

// Gives `path` a fresh name beside it with `link`, which fails with EEXIST
// on a taken name; that name, or empty with `error` set.
fs::path NewNameBeside(const fs::path& path, std::error_code& error,
                       const std::function<bool(const fs::path&)>& link) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = LeftoverPattern(kAsidePrefix);
    // The process-wide counter takes the place of the six X's, so a counter at 7 ends the name in
    // "k7".
    const std::string prefix = stem.substr(0, stem.size() - 6);  // without "XXXXXX"
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = path.parent_path() / (prefix + "k" + std::to_string(counter++));
        if (link(name)) return name;
        // Only a taken name is worth another try; after 100 of them the error is EEXIST.
        if (errno != EEXIST) break;
    }
    error = LastError();
    return {};
}

// Makes a new file beside `target`, has `fill` write it, then gives it `mode`
// and flushes it to disk; its path, or empty with `error` set and no file left.
fs::path MakeAside(const fs::path& target, mode_t mode, std::error_code& error,
                   const std::function<bool(int)>& fill) {
    // mkostemp writes the chosen name over the X's in this string, so it has to be a mutable copy,
    // and it is the path returned below.
    std::string pattern = (target.parent_path() / LeftoverPattern(kAsidePrefix)).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        error = LastError();
        return {};
    }
    // The steps stop at the first failure, whose errno is saved before unlink can change it.
    // fchmod sets the mode exactly, since the umask does not apply to it; release gives up the
    // descriptor so that it is not closed twice.
    if (!fill(fd.get()) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 ||
        ::close(fd.release()) != 0) {
        error = LastError();
        ::unlink(pattern.c_str());
        return {};
    }
    return pattern;
}

}  // namespace

fs::path CopyAside(const fs::path& source, const fs::path& target, mode_t mode,
                   std::error_code& error) {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) {
        error = LastError();
        return {};
    }
    return MakeAside(target, mode, error, [&](int to) { return CopyAll(from.get(), to); });
}

fs::path WriteAside(const fs::path& target, std::string_view bytes, mode_t mode,
                    std::error_code& error) {
    return MakeAside(target, mode, error, [&](int to) { return WriteAll(to, bytes); });
}

fs::path KeepAside(const fs::path& path, std::error_code& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // Nothing at the path is no failure: the result is empty and error stays untouched.
        if (errno != ENOENT) error = LastError();
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
    return NewNameBeside(path, error, [&](const fs::path& name) {
        return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
    });
}

fs::path MoveAside(const fs::path& path, std::error_code& error) {
    return NewNameBeside(path, error, [&](const fs::path& name) {
        const NewFileResult moved = RenameNoReplace(path, name);
        // Turns the result into the errno that makes NewNameBeside try the next name.
        if (moved == NewFileResult::NameTaken) errno = EEXIST;
        return moved == NewFileResult::Done;
    });
}

}  // namespace platform
