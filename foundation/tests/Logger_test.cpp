/*
 * Installs a recording client and checks that Trace, Warning and Dump reach it with their level,
 * kind, byte count and formatted text, while a level it refuses is dropped.
 */
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class RecordingLog : public ZR480::Greyfin::ILogClient {
public:
    bool IsLevelEnabled(unsigned level) override { return level < 100; }
    int WriteRecordV(bool isWarning, unsigned level, const unsigned char*, int size, const char* format,
                     va_list args) override {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        last = std::string(isWarning ? "W" : "T") + std::to_string(level) + ":" + text + "/" + std::to_string(size);
        return 0;
    }
    std::string last;
};

}  // namespace

TEST(Logger, InstalledClientReceivesFormattedRecordsOfEnabledLevels) {
    RecordingLog log;
    ZR480::Greyfin::SetLogger(&log);
    ZR480::Greyfin::Logger().Trace(88, "device %s on COM%d", "A", 3);
    EXPECT_EQ(log.last, "T88:device A on COM3/0");
    ZR480::Greyfin::Logger().Warning(23, "%s", "lost");
    EXPECT_EQ(log.last, "W23:lost/0");
    const unsigned char bytes[] = {1, 2, 3};
    ZR480::Greyfin::Logger().Dump(false, 23, bytes, 3, "req");
    EXPECT_EQ(log.last, "T23:req/3");
    // Emptied first, so the check below proves that level 150, refused by `level < 100`, never got
    // to WriteRecordV.
    log.last.clear();
    EXPECT_EQ(ZR480::Greyfin::Logger().Trace(150, "off"), 0);
    EXPECT_EQ(log.last, "");
    // The client lives on this test's stack, so it must be uninstalled before the test returns.
    ZR480::Greyfin::SetLogger(nullptr);
    EXPECT_NE(&ZR480::Greyfin::Logger(), &log);
}
