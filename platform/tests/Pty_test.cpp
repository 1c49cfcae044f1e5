/*
 * Checks that a pseudo-terminal pair carries raw bytes unchanged from slave to master and back,
 * control characters included.
 */
#include "platform/Pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

TEST(PtyPair, BytesCrossInBothDirectionsUnchanged) {
    platform::PtyPair pty;
    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
    int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Raw mode: CR, LF, the start byte and control characters pass untouched.
    const unsigned char out[] = {0xB4, 0x0D, 0x0A, 0x03, 0x00, 0xFF};
    ASSERT_EQ(write(slave, out, sizeof out), static_cast<ssize_t>(sizeof out));
    unsigned char in[sizeof out] = {};
    size_t got = 0;
    // A read may return fewer bytes than were asked for, so the loop collects until all six are
    // in.
    while (got < sizeof in) {
        ssize_t n = read(pty.MasterFd(), in + got, sizeof in - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(0, memcmp(in, out, sizeof out));
    ASSERT_EQ(write(pty.MasterFd(), out, sizeof out), static_cast<ssize_t>(sizeof out));
    got = 0;
    while (got < sizeof in) {
        ssize_t n = read(slave, in + got, sizeof in - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(0, memcmp(in, out, sizeof out));
    close(slave);
}
