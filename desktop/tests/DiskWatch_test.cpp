// The disk watch over a fake mount table rewritten between polls.
#include "desktop/DiskWatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/TestSandbox.h"

namespace NvxUpdate {
namespace {

// Checks how mount table text becomes a list of removable disks, and how a watch turns two
// successive lists into one added or removed change. The parsing tests pass text straight to
// ParseMountInfo, while the fixture tests write it to a file that the watch reads again. A watch
// test writes a table, calls Start to take the baseline, then rewrites the table before the next
// Poll.
const std::vector<std::filesystem::path> kRoots{"/media", "/run/media"};

// The mount ID, device number and source are fixed, so rows built here differ only in mount point
// and type. Tests about a disk's identity spell their rows out instead.
std::string Line(const std::string& mountPoint, const std::string& type) {
    return "36 35 8:17 / " + mountPoint + " rw,nosuid shared:1 - " + type + " /dev/sdb1 rw\n";
}

TEST(MountInfo, OnlyMountsBelowTheMediaRootsCount) {
    // "/mediax/a" shares the root's characters but not its path component, and "\\040" is the
    // table's octal escape for a space. The exfat row has no "shared:1" field, so the type must be
    // found from the "-" separator, which the "/media/broken" row lacks.
    const std::string text =
        Line("/", "ext4") + Line("/media", "tmpfs") + Line("/media/user/KEY\\040ONE", "vfat") +
        "37 35 8:18 / /run/media/u/B rw - exfat /dev/sdc1 rw\n" + Line("/mediax/a", "vfat") +
        "garbage line\n" + "38 35 8:19 / /media/broken rw shared:1\n";
    const std::vector<mounted_disk> disks = ParseMountInfo(text, kRoots);
    ASSERT_EQ(disks.size(), 2u);
    // The identity joins mount ID, device number and source; the parent ID 35 is left out.
    EXPECT_EQ(disks[0], (mounted_disk{"/media/user/KEY ONE", "vfat", "36 8:17 /dev/sdb1"}));
    EXPECT_EQ(disks[1], (mounted_disk{"/run/media/u/B", "exfat", "37 8:18 /dev/sdc1"}));
}

// Spellings of a media root itself are the root, not a disk below it.
TEST(MountInfo, TheRootInAnotherSpellingIsNoDisk) {
    // "\\057" is an escaped slash, so the comparison with the root has to come after unescaping.
    for (const char* mountPoint : {"/media/", "/media/.", "/media/u/..", "/media\\057"}) {
        SCOPED_TRACE(mountPoint);
        EXPECT_TRUE(ParseMountInfo(Line(mountPoint, "vfat"), kRoots).empty());
    }
}

TEST(MountInfo, ARootEndingInASlashHoldsTheDisksBelowIt) {
    const std::vector<mounted_disk> disks =
        ParseMountInfo(Line("/media", "tmpfs") + Line("/media/u/KEY", "vfat"), {"/media/"});
    EXPECT_EQ(disks, (std::vector<mounted_disk>{{"/media/u/KEY", "vfat", "36 8:17 /dev/sdb1"}}));
}

TEST(MediaRootsSetting, SplitsOrFallsBack) {
    EXPECT_EQ(MediaRoots(L""), kRoots);
    // The empty piece between the two bars is dropped.
    EXPECT_EQ(MediaRoots(L"/mnt||/srv/usb"),
              (std::vector<std::filesystem::path>{"/mnt", "/srv/usb"}));
}

class DiskWatchTest : public ::testing::Test {
protected:
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // next read sees the whole new table.
    void Mounted(const std::string& text) { std::ofstream(mountInfo_) << text; }

    // Declaration order matters: the path is built from the sandbox, and the watch from the path.
    platform::testing::TestSandbox sandbox_{"disk-watch"};
    std::filesystem::path mountInfo_ = sandbox_.Path() / "mountinfo";
    CDiskWatch watch_{mountInfo_, kRoots};
    mounted_disk disk_;
};

TEST_F(DiskWatchTest, ReportsAddedAndRemovedDisks) {
    Mounted(Line("/", "ext4") + Line("/media/u/OLD", "vfat"));
    watch_.Start();
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::none);

    Mounted(Line("/", "ext4") + Line("/media/u/OLD", "vfat") + Line("/media/u/NEW", "exfat"));
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::added);
    EXPECT_EQ(disk_, (mounted_disk{"/media/u/NEW", "exfat", "36 8:17 /dev/sdb1"}));
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::none);

    Mounted(Line("/", "ext4") + Line("/media/u/NEW", "exfat"));
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::removed);
    EXPECT_EQ(disk_.mountPoint, "/media/u/OLD");
}

TEST_F(DiskWatchTest, ADiskSwappedInOneLookIsTheAddedOne) {
    Mounted(Line("/media/u/A", "vfat"));
    watch_.Start();
    Mounted(Line("/media/u/B", "vfat"));
    // One look finds both A gone and B new, and the addition is what gets reported.
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::added);
    EXPECT_EQ(disk_.mountPoint, "/media/u/B");
}

// A disk taken out and another of the same type mounted at the same place
// is not the disk that was seen, whether it is another device or another
// mount of it.
TEST_F(DiskWatchTest, AnotherDiskAtTheSamePlaceIsNotTheOneSeen) {
    Mounted("36 35 8:17 / /media/u/KEY rw - vfat /dev/sdb1 rw\n");
    watch_.Start();
    mounted_disk seen;
    Mounted("37 35 8:33 / /media/u/KEY rw - vfat /dev/sdc1 rw\n");
    // Fatal on failure, because an unfilled disk would let the IsMounted checks below pass for
    // nothing.
    ASSERT_EQ(watch_.Poll(seen), CDiskWatch::change::added);
    // Against the seen "37 8:33 /dev/sdc1", the rows change device number and source, then mount
    // ID alone, then source alone.
    for (const char* other : {"37 35 8:17 / /media/u/KEY rw - vfat /dev/sdb1 rw\n",
                              "36 35 8:33 / /media/u/KEY rw - vfat /dev/sdc1 rw\n",
                              "37 35 8:33 / /media/u/KEY rw - vfat /dev/sdd1 rw\n"}) {
        Mounted(other);
        // No Poll runs after the rewrite, so the answer must come from the current table.
        EXPECT_FALSE(watch_.IsMounted(seen)) << other;
    }
    Mounted("37 35 8:33 / /media/u/KEY rw - vfat /dev/sdc1 rw\n");
    EXPECT_TRUE(watch_.IsMounted(seen));
}

TEST_F(DiskWatchTest, AMissingTableMeansNoDisks) {
    // The table file does not exist yet, so the baseline is empty and the first disk written later
    // counts as added.
    watch_.Start();
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::none);
    Mounted(Line("/run/media/u/K", "vfat"));
    EXPECT_EQ(watch_.Poll(disk_), CDiskWatch::change::added);
}

}  // namespace
}  // namespace NvxUpdate
