// The escaper: element text keeps everything but the three markup characters;
// attribute values are escaped as the XML library prints them.
#include "shared_messages/XmlText.h"

#include <gtest/gtest.h>

namespace Zuv::Service {
namespace {

TEST(XmlTextTest, ElementTextEscapesOnlyMarkupAndKeepsLinesAndTabs) {
    EXPECT_EQ(EscapeXmlText("a < b && c > d"), "a &lt; b &amp;&amp; c &gt; d");
    EXPECT_EQ(EscapeXmlText("line 1\r\n\tline \"2\" 'x'"), "line 1\r\n\tline \"2\" 'x'");
    EXPECT_EQ(EscapeXmlText("&#xA9; \xD0\x90"), "&amp;#xA9; \xD0\x90");
    EXPECT_EQ(EscapeXmlText(""), "");
}

TEST(XmlTextTest, AttributeValuesEscapeQuotesAndControlBytes) {
    EXPECT_EQ(EscapeXmlAttribute("a<b>&\"c\" 'd'"), "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;");
    EXPECT_EQ(EscapeXmlAttribute("1\r\n\t2"), "1&#x0D;&#x0A;&#x09;2");
    EXPECT_EQ(EscapeXmlAttribute("\xD0\x90"), "\xD0\x90");
    EXPECT_EQ(AttributePair("name", "a\"b"), "name=\"a&quot;b\" ");
}

}  // namespace
}  // namespace Zuv::Service
