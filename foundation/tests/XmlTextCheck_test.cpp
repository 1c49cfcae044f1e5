// The check before every XML reader: nesting counted up to the limit and not
// a level further, markup that holds no elements passed over, and the forms
// on whose end the readers could disagree refused, each shown to let TinyXML
// build deeper than the limit.
#include "foundation/XmlTextCheck.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/testing/TinyXmlDepth.h"

namespace {

using ZR480::Utilities::IsReadableXml;
using ZR480::Utilities::kMaxXmlNesting;
using ZR480::Utilities::testing::TinyXmlDepth;

constexpr int kLimit = kMaxXmlNesting;

std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// `levels` elements, each inside the one before, around `inner`.
std::string Nested(int levels, const std::string& inner = "") {
    return Repeat("<a>", levels) + inner + Repeat("</a>", levels);
}

struct Case {
    const char* what;
    std::string text;
    bool readable;
};

TEST(IsReadableXml, CountsNestingUpToTheLimit) {
    const std::string opens = Repeat("<a>", kLimit);
    const Case cases[] = {
        {"at the limit", Nested(kLimit), true},
        {"one level over", Nested(kLimit + 1), false},
        {"40000 levels", Nested(40000), false},
        {"40000 levels never closed", Repeat("<a>", 40000), false},
        {"an empty element at the limit", Nested(kLimit - 1, "<b x=\"/\" y='1'/>"), true},
        {"an empty element over the limit", Nested(kLimit, "<b/>"), false},
        {"siblings", "<r>" + Repeat(Nested(kLimit - 1), 50) + "</r>", true},
        {"one deep tree after another", Nested(kLimit) + Nested(kLimit), true},
        {"tags in a comment", Nested(kLimit, "<!-- " + Repeat("<a>", 99) + " -->"), true},
        {"tags in CDATA", Nested(kLimit, "<![CDATA[" + Repeat("<a>", 99) + "]]>"), true},
        {"tags in quoted values",
         Nested(kLimit - 1, "<b x=\"" + Repeat("<a>", 99) + "\" y='<a>'/>"), true},
        {"closing tags in a comment", opens + "<!-- </a></a> --><c/>", false},
        {"closing tags in CDATA", opens + "<![CDATA[</a></a>]]><c/>", false},
        {"closing tags in a quoted value",
         Repeat("<a>", kLimit - 1) + "<b x=\"</a>\" y='</a>'/><c><d>", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsReadableXml(c.text), c.readable) << c.what;
        if (c.text.size() < 1000) {
            EXPECT_EQ(TinyXmlDepth(c.text) <= kLimit, c.readable) << c.what;
        }
    }
}

// A count that ended each of these where one reader does would miss the
// closing or opening tags the other reads; TinyXML builds them deeper than
// the limit.
TEST(IsReadableXml, RefusesMarkupWhoseEndTheReadersCouldDisagreeOn) {
    // Below the limit, so that only the hidden tags could take the text over it.
    const std::string under = Repeat("<a>", kLimit - 1), hidden = Repeat("</a>", kLimit - 1);
    const std::pair<const char*, std::string> cases[] = {
        {"a character reference running on to a later \";\"",
         under + "&#x" + hidden + "x;" + under},
        {"the same in a quoted value", under + "<b v=\"&#x\" w='x;\" >" + under + "'/>"},
        {"a declaration value over the declaration's end",
         under + "<?xml version=\"?>" + hidden + "\"?>" + under},
        {"a processing instruction holding \">\"", under + "<?pi >" + under + "?>"},
        {"a declaration with a stray quote",
         under + "<?xml x\" version=\"?>" + hidden + "\"?>" + under},
        {"an unknown \"<!\" holding a quote", under + "<!x \">" + under + "\">"},
        {"a document type", "<!DOCTYPE r [<!ENTITY e \">" + under + under + "\">]><r/>"},
        {"\"<\" before something that is no name", under + "<1 \">" + under + "\">"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(IsReadableXml(text)) << what;
        EXPECT_GT(TinyXmlDepth(text), kLimit) << what;
    }
}

TEST(IsReadableXml, TakesTheFormsTheSystemWritesAndReads) {
    const std::string readable[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SessionData>\n\t<uin>1</uin>\n"
        "\t<description>a &amp; &lt;b&gt;</description>\n</SessionData>\n",
        "\xEF\xBB\xBF<?xml version='1.0' encoding='windows-1251'?><languages/>",
        "<message msgtype=\"2\" message='say &quot;no&quot;&#x0D;&#x0A;' category=\"1\" />\n",
        "<check_update_time />",
        "<updateall/>",
        "<blacklist id=\"1\" filename=\"/home/u/a&b>c<d.blist\" />",
        "<response><attribute name=\"a>b/>\"/><!-- note --><firmware><![CDATA[<obj>]]>"
        "<obj name=\"main\"><version>1</version></obj></firmware></response>",
        "<r>a & b > c &#65;&#x41;</r>",
        "<r a=1 b=x/>",
        "<r\n  a = \"1\"\tb='2'c=\"3\" >\xD0\x90</r >",
        "",
    };
    for (const std::string& text : readable) EXPECT_TRUE(IsReadableXml(text)) << text;
}

TEST(IsReadableXml, RefusesTagsThatAreNotOfThePlainForms) {
    const std::string refused[] = {
        "<r/></r>",                     // a closing tag with nothing open
        "<r a=\"1\"/ >",                // "/" apart from ">"
        "<r a=1\"2\"/>",                // a quote in a bare value
        "<r\va=\"1\"/>",                // a blank only TinyXML skips
        "<r a>",                        // an attribute without value
        "<r a=\"1/>",                   // an unended value
        "<r></r b>",                    // more than a name in an end tag
        "<?xml version=\"1 0\"?><r/>",  // a blank in a declaration value
        "<?xml version=\"1.0\"><r/>",   // a declaration ended by ">" alone
        "<r>&#;</r>",
        "<r>&#x;</r>",
        "<r>&#12a;</r>",
        "<r a=\"\xE6\"/>",  // not UTF-8
    };
    for (const std::string& text : refused) EXPECT_FALSE(IsReadableXml(text)) << text;
}

}  // namespace
