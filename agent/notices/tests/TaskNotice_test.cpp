// Notices copied by a receiver keep their variant and everything in it; a
// download notice's copy owns the objects that the original only points to.
#include "agent/notices/TaskNotice.h"

#include <gtest/gtest.h>

#include "agent/notices/testing/RecordingNoticeSink.h"

using namespace Zuv::Service;
using Zuv::Service::testing::RecordingNoticeSink;

// The sink stores notice->Clone(), called through the base pointer, so a variant has to override
// Clone. The inherited one would copy only the task_notice part, and NoticesOf, which filters by
// dynamic cast, would then find nothing.
TEST(TaskNotice, RecordedCopiesKeepTheirVariant) {
    RecordingNoticeSink sink;
    update_notice update(kNoticeFirmwareUpdate, L"COM7");
    update.phase = kPhaseEnd;
    update.progress = 1.0;
    update.state.trace = L"trace";
    update.error = error_info(kCategoryDevice, L"failed");
    sink.OnDeviceTaskNotice(&update);

    check_notice check(kNoticeCheck, L"COM8");
    check.reply.attributeName = "attr";
    check.objectIds = {4, 5};
    sink.OnServiceTaskNotice(&check);
    // Take returns on null before it records anything, so the count below stays at 2.
    sink.OnDeviceTaskNotice(nullptr);

    ASSERT_EQ(sink.Notices().size(), 2u);
    auto updates = sink.NoticesOf<update_notice>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->device, L"COM7");
    EXPECT_EQ(updates[0]->state.trace, L"trace");
    EXPECT_EQ(updates[0]->error.error_description, L"failed");
    auto checks = sink.NoticesOf<check_notice>();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]->reply.attributeName, "attr");
    EXPECT_EQ(checks[0]->objectIds, (std::vector<uint32_t>{4, 5}));
    // Entries keep arrival order across both slots: entry 0 is the update, entry 1 the check.
    EXPECT_EQ(sink.Entries()[1].slot, RecordingNoticeSink::Slot::Service);
}

TEST(TaskNotice, DownloadCopyOwnsTheObjects) {
    RecordingNoticeSink sink;
    {
        // Destroyed with the inner scope before the copy is read, so a copy that merely kept the
        // original's pointer would dangle in the checks below.
        std::vector<Nvx::Hw::binary_object> objects(1);
        objects[0].strName = "fw.bin";
        objects[0].data = {1, 2, 3};
        download_notice notice(kNoticeDownload, L"COM3");
        notice.objects = &objects;
        sink.OnServiceTaskNotice(&notice);
    }  // the task's list is gone
    auto downloads = sink.NoticesOf<download_notice>();
    ASSERT_EQ(downloads.size(), 1u);
    ASSERT_NE(downloads[0]->objects, nullptr);
    ASSERT_EQ(downloads[0]->objects->size(), 1u);
    EXPECT_EQ((*downloads[0]->objects)[0].data, (std::vector<uint8_t>{1, 2, 3}));

    // With no objects set, the copy constructor skips its branch, and the copy's pointer stays
    // null instead of pointing at its own empty list.
    download_notice progress(kNoticeDownload, L"COM3");
    EXPECT_EQ(progress.Clone()->kind, kNoticeDownload);
    EXPECT_EQ(static_cast<download_notice&>(*progress.Clone()).objects, nullptr);
}
