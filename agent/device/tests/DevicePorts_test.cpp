// The search for the maker's device ports in a fresh port namespace.
#include "agent/device/DevicePorts.h"

#include <gtest/gtest.h>

#include "platform/PortNamespace.h"
#include "platform/testing/TestSandbox.h"

TEST(ProductId, TakesTheHexDigitsAfterPid) {
    // The digits end at the first character that is not hexadecimal, here the ampersand before
    // REV.
    EXPECT_EQ(Nvx::Hw::ProductIdOf("USB\\VID_10C4&PID_EA60&REV_0100"), "EA60");
    // The marker is found in either letter case, and the result is put in upper case so that
    // callers can compare it directly.
    EXPECT_EQ(Nvx::Hw::ProductIdOf("usb\\vid_10c4&pid_ea60"), "EA60");
    EXPECT_EQ(Nvx::Hw::ProductIdOf("USB\\VID_10C4&PID_0003"), "0003");
    // G is no hex digit, so only three digits are taken.
    EXPECT_EQ(Nvx::Hw::ProductIdOf("USB\\VID_10C4&PID_EA6G"), "EA6");
    EXPECT_EQ(Nvx::Hw::ProductIdOf("USB\\VID_10C4"), "");
    EXPECT_EQ(Nvx::Hw::ProductIdOf(""), "");
}

TEST(FindDevicePorts, OnlyTheMakersProductIdsInPortOrder) {
    platform::testing::TestSandbox sandbox("kelm-devports",
                                           platform::testing::TestSandbox::UserFolders::Inside);

    EXPECT_TRUE(Nvx::Hw::FindDevicePorts().empty());  // no namespace yet

    // COM12 is registered first but expected last: ports are ordered by number, whereas text order
    // would put COM12 before COM3.
    platform::SetPortLink("COM12", "/dev/pts/12", "USB\\VID_0403&PID_0003");
    platform::SetPortLink("COM3", "/dev/pts/3", "USB\\VID_10C4&PID_EA60&MI_00");
    platform::SetPortLink("COM4", "/dev/pts/4", "USB\\VID_10C4&PID_EA61");
    // A port without a hardware id has no product id and is left out.
    platform::SetPortLink("COM5", "/dev/pts/5");
    platform::SetPortLink("COM7", "/dev/pts/7", "usb\\vid_10c4&pid_ea60");
    EXPECT_EQ(Nvx::Hw::FindDevicePorts(), (std::vector<std::wstring>{L"COM3", L"COM7", L"COM12"}));
}
