// A file replaced under an installation's journal keeps what stood there and
// leaves a record the installation reads back; a record cut short, or one
// that would have the installation rename something else, is never read.
#include "platform/UndoJournal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/AsideFile.h"
#include "platform/testing/ReadText.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::ReadText;

namespace {

// Writes the text to an aside file for the target, with mode 0644, and returns the path to hand to
// ReplaceFile. The error code is dropped here, so a failed write has to show in the caller's own
// checks.
fs::path Fresh(const fs::path& target, const std::string& text) {
    std::error_code error;
    return platform::WriteAside(target, text, 0644, error);
}

}  // namespace

TEST(UndoJournal, AReplacementUnderAJournalKeepsWhatStoodThereAndIsReadBack) {
    platform::testing::TestSandbox sandbox("kelm-undo");
    const fs::path journal = sandbox.Path() / "journal";
    const fs::path manifest = sandbox.Path() / "manifest.json";
    const fs::path added = sandbox.Path() / "added.json";
    std::ofstream(manifest) << "earlier";

    std::error_code error;
    // The variable belongs to the whole process, so it is unset again before the replacement that
    // must go unrecorded.
    ASSERT_EQ(::setenv(platform::kUndoJournalVariable, journal.c_str(), 1), 0);
    EXPECT_TRUE(platform::ReplaceFile(Fresh(manifest, "new"), manifest, error)) << error.message();
    EXPECT_TRUE(platform::ReplaceFile(Fresh(added, "added"), added, error)) << error.message();
    ::unsetenv(platform::kUndoJournalVariable);

    EXPECT_EQ(ReadText(manifest), "new");
    EXPECT_EQ(ReadText(added), "added");
    const auto records = platform::ReadUndoJournal(journal);
    // An assertion rather than an expectation, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].path, manifest);
    EXPECT_EQ(ReadText(records[0].kept), "earlier");
    EXPECT_EQ(records[1].path, added);
    // Nothing stood at this path before, so the record has a path but no kept file.
    EXPECT_TRUE(records[1].kept.empty());

    // Without a journal a file is simply replaced, with nothing kept.
    EXPECT_TRUE(platform::ReplaceFile(Fresh(added, "again"), added, error)) << error.message();
    EXPECT_EQ(ReadText(added), "again");
    // Still the two records from before: the replacement made after the variable was unset added
    // none.
    EXPECT_EQ(platform::ReadUndoJournal(journal).size(), 2u);
}

TEST(UndoJournal, ARecordCutShortOrNamingAFileElsewhereIsLeftOut) {
    platform::testing::TestSandbox sandbox("kelm-undo");
    // The length is given because the text holds NUL bytes, at which a plain literal would end. A
    // record is a path and a kept name, each closed by a NUL: 9 + 1 and 13 + 1 bytes make 24.
    const std::string whole = std::string("/a/m.json\0/a/.kelm-1-k0\0", 24);
    const struct {
        const char* what;
        std::string bytes;
        // How many records must come back. The two cases that append an unfinished record to a
        // whole one expect 1, as the damage must not cost the record before it.
        size_t read;
    } cases[] = {
        {"a whole record", whole, 1},
        {"nothing kept", std::string("/a/m.json\0\0", 11), 1},
        {"a record cut short", whole + std::string("/a/n.json\0/a/.kel", 17), 1},
        {"only a path", whole + std::string("/a/n.json\0", 10), 1},
        {"a kept name in another folder", std::string("/a/m.json\0/b/.kelm-1-k0\0", 24), 0},
        {"a kept name that is no aside name", std::string("/a/m.json\0/a/victim\0", 20), 0},
        {"a relative path", std::string("m.json\0\0", 8), 0},
        {"a path through ..", std::string("/a/b/../m.json\0\0", 16), 0},
        {"a kept name through ..", std::string("/a/m.json\0/a/.kelm-1/../x\0", 26), 0},
    };
    for (const auto& c : cases) {
        const fs::path journal = sandbox.Path() / "journal";
        // The stream is a temporary, so it is closed and its bytes are in the file before the next
        // line reads it. Truncating matters because all cases share one path.
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(platform::ReadUndoJournal(journal).size(), c.read) << c.what;
    }
    // A journal that does not exist reads as one without records.
    EXPECT_TRUE(platform::ReadUndoJournal(sandbox.Path() / "missing").empty());
}
