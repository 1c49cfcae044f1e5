/*
 * Checks that the machine's own address, when one is found, is text that inet_pton accepts as
 * IPv4.
 */
#include "platform/LocalAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(LocalAddressTest, AnswersAParsableIPv4AddressWhenTheHostNameResolves) {
    auto address = platform::LocalIPv4Address();
    if (!address) GTEST_SKIP() << "host name does not resolve to IPv4 on this machine";
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}
