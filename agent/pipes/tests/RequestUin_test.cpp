// The UIN a request of the UIN pipe names. Any local program may send the
// request, so a text the XML reader's check refuses names no device, even
// where TinyXML alone would have found a UIN in it.
#include <gtest/gtest.h>

#include <string>

#include "agent/pipes/DevicePipes.h"
#include "foundation/testing/NestedXml.h"

namespace {

using Zuv::Service::ReadRequestUin;
using ZR480::Utilities::testing::NestedXml;

TEST(ReadRequestUin, NamesTheUinOfACheckedRequestOnly) {
    const struct {
        const char* what;
        std::string request;
        std::wstring uin;
    } cases[] = {
        {"a request", "<request><UIN>NVX-005-00001234</UIN><status/></request>",
         L"NVX-005-00001234"},
        {"a UIN of Cyrillic letters", "<r><UIN>\xD0\x90\xD0\x91-1</UIN></r>", L"\u0410\u0411-1"},
        {"no UIN", "<request><status/></request>", L""},
        {"ending in a UTF-8 lead byte", "<r><UIN>X</UIN></r>\xE6", L""},
        {"a byte that is no UTF-8", "<r><UIN>X</UIN><x>\xFF</x></r>", L""},
        {"40000 levels after the UIN", "<r><UIN>X</UIN>" + NestedXml(40000) + "</r>", L""},
        {"not XML", "<r><UIN>X</UIN>", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadRequestUin(c.request), c.uin) << c.what;
}

}  // namespace
