// Web origins: the form the browser reports a page's origin in, whatever form
// an entry of the setting was written in, and the setting's list.
#include "ax_adapter/host/WebOrigin.h"

#include <gtest/gtest.h>

using namespace AxPraxo::Host;

TEST(WebOrigin, OnlyOriginsNamedInTheSettingArePassedComparedInCanonicalForm) {
    const char* allowed =
        " http://127.0.0.1:8080\thttps://service.example null * HTTP://Upper.example:80";
    for (const char* origin : {"http://127.0.0.1:8080", "https://service.example",
                               "https://SERVICE.example", "http://upper.example"}) {
        EXPECT_TRUE(IsOriginAllowed(origin, allowed)) << origin;
    }
    // A sandboxed page's origin is "null": no setting lets it in.
    for (const char* other : {"http://127.0.0.1:8081", "https://service.example.evil", "", "http",
                              "null", "*", "https://upper.example"}) {
        // Each of these is close to an entry: another port, a longer host that starts with an
        // allowed one, or https where http is allowed. Whole origins have to be equal; a common
        // beginning is not enough.
        EXPECT_FALSE(IsOriginAllowed(other, allowed)) << other;
    }
    // An asterisk is neither a wildcard nor a prefix, on either side.
    EXPECT_FALSE(IsOriginAllowed("*", "*x"));
}

TEST(WebOrigin, AnEntryWrittenInAnotherFormOfTheAddressLetsInThePageTheBrowserReports) {
    const char* allowed =
        "http://127.1:8471 http://2130706433:8472 http://0x7f.0.0.1:8473 "
        "http://[0:0:0:0:0:0:0:1]:8471 http://[::ffff:127.0.0.1]:8471 http://A_B.test";
    // The three IPv4 spellings have a port each, so a page let in proves that its own entry was
    // understood and not a neighbour's.
    for (const char* page :
         {"http://127.0.0.1:8471", "http://127.0.0.1:8472", "http://127.0.0.1:8473",
          "http://[::1]:8471", "http://[::ffff:7f00:1]:8471", "http://a_b.test"}) {
        EXPECT_TRUE(IsOriginAllowed(page, allowed)) << page;
    }
    // The underscore counts as part of the name: A_B.test does not let in ab.test.
    for (const char* page : {"http://127.0.0.2:8471", "http://127.0.0.1:8474", "http://[::2]:8471",
                             "http://ab.test"}) {
        EXPECT_FALSE(IsOriginAllowed(page, allowed)) << page;
    }
}

// In a numeric host the last part fills all the bytes that are left: 10.0x10203 is 10 followed by
// 0x010203, which gives 10.1.2.3. A leading 0 makes a part octal, so 0177 is 127, and a bare 0x
// counts as zero.
TEST(WebOrigin, CanonicalOriginsAreTheFormTheBrowserReports) {
    const struct {
        const char* text;
        const char* canonical;  // null: no origin
    } cases[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"https://service.example", "https://service.example"},
        {"HTTP://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"https://Service.Example:443", "https://service.example"},
        {"http://a-b.example:80", "http://a-b.example"},
        {"http://A_B.Test:80", "http://a_b.test"},
        {"https://x.example:65535", "https://x.example:65535"},
        // IPv4 addresses in the short, whole-number, octal and hexadecimal forms
        {"http://127.1:8471", "http://127.0.0.1:8471"},
        {"http://2130706433:8471", "http://127.0.0.1:8471"},
        {"http://0x7f.0.0.1:8471", "http://127.0.0.1:8471"},
        {"http://0X7F.1", "http://127.0.0.1"},
        {"http://0177.0.0.1", "http://127.0.0.1"},
        {"http://10.0x10203", "http://10.1.2.3"},
        {"http://1.2.3.4.", "http://1.2.3.4"},
        {"http://0x.0", "http://0.0.0.0"},
        {"http://255.255.255.255", "http://255.255.255.255"},
        {"http://4294967295", "http://255.255.255.255"},
        // IPv6 addresses compressed, in lower case, IPv4 tails in hexadecimal
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]:8471", "http://[::1]:8471"},
        {"http://[::ffff:127.0.0.1]:8471", "http://[::ffff:7f00:1]:8471"},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
        {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]"},
        {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        {"http://[0:0:0:0:0:0:0:0]", "http://[::]"},
        {"http://[ABCD:0DB8::]", "http://[abcd:db8::]"},
        {"http://[1:2:3:4:5:6::7]", "http://[1:2:3:4:5:6:0:7]"},
        {"http://[::1.2.3.4]", "http://[::102:304]"},
        {"http://[::0X1.010.3.04]", "http://[::108:304]"},
        // no origin
        {"null", nullptr},
        {"*", nullptr},
        {"http://127.0.0.1:8765/", nullptr},
        {"http://127.0.0.1:8765/page", nullptr},
        {"file:///etc", nullptr},
        {"chrome-extension://abc", nullptr},
        {"ftp://x.example", nullptr},
        {"http://", nullptr},
        {"http://x.example:", nullptr},
        {"http://x.example:0", nullptr},
        {"http://x.example:080", nullptr},
        {"http://x.example:65536", nullptr},
        {"http://user@x.example", nullptr},
        {"http://x.example.", nullptr},
        {"http://x..example", nullptr},
        {"http://*.example", nullptr},
        {"http://a%41.example", nullptr},
        {"http://x.example?q", nullptr},
        {"http://x example", nullptr},
        // the browser refuses these addresses
        {"http://1.2.3.4.5", nullptr},
        {"http://a.1", nullptr},
        {"http://a.0x1", nullptr},
        {"http://1.2.3.09", nullptr},
        {"http://4294967296", nullptr},
        {"http://256.0.0.1", nullptr},
        {"http://1.2.65536", nullptr},
        {"http://1..2", nullptr},
        {"http://[::1", nullptr},
        {"http://[]", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]", nullptr},
        {"http://[1:2:3:4:5:6:7::8]", nullptr},
        {"http://[1::2::3]", nullptr},
        {"http://[12345::]", nullptr},
        {"http://[1:]", nullptr},
        {"http://[::1.2.3]", nullptr},
        {"http://[::1.2.3.4.]", nullptr},
        {"http://[::1.2.3.256]", nullptr},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
        {"http://[::1%25eth0]", nullptr},
        {"http://[::1]x", nullptr},
    };
    for (const auto& c : cases) {
        const auto canonical = CanonicalOrigin(c.text);
        if (c.canonical) {
            // Comparing the optional itself makes an empty result fail the row instead of being
            // read.
            EXPECT_EQ(canonical, std::string(c.canonical)) << c.text;
        } else {
            EXPECT_EQ(canonical, std::nullopt) << c.text;
        }
    }
}
