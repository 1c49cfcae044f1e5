/*
 * Checks both ways of filling a TinyXML document, from text in memory and from a file. Each must
 * refuse broken UTF-8 and leave the document without a root element, so that content from an
 * earlier read cannot pass for the new one.
 */
#include "foundation/XmlDocument.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <fstream>

#include "foundation/XmlTextCheck.h"
#include "foundation/testing/NestedXml.h"
#include "platform/testing/TestSandbox.h"

namespace {

using namespace ZR480::Utilities;
using namespace std::string_literals;

TEST(ParseXmlDocument, ReadsXmlAndRefusesWhatIsNotUtf8OrNotXml) {
    TiXmlDocument document;
    ASSERT_TRUE(ParseXmlDocument(document, "<r a=\"\xD0\x90\"><c/></r>"));
    ASSERT_NE(document.RootElement(), nullptr);
    EXPECT_STREQ(document.RootElement()->Attribute("a"), "\xD0\x90");

    // The document still holds the tree parsed above, so the first refusal also proves that old
    // content is dropped. The s suffix keeps the bytes after the embedded NUL.
    const std::string refused[] = {
        "<r a=\"\xE6",          // ends in a lead byte
        "<r a=\"\xE6\0x\"/>"s,  // a lead byte before a NUL
        "<r a=\"\xFF\"/>",      // no UTF-8 at all
        "<r><c></r>",           // not well-formed
        "",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(ParseXmlDocument(document, text)) << text;
        EXPECT_EQ(document.RootElement(), nullptr) << text;
    }
}

using ZR480::Utilities::testing::NestedXml;

// TinyXML descends once per level: 40000 levels overflowed the stack.
TEST(ParseXmlDocument, ReadsUpToTheNestingLimitAndRefusesDeeperTexts) {
    TiXmlDocument document;
    EXPECT_TRUE(ParseXmlDocument(document, NestedXml(kMaxXmlNesting)));
    for (const int levels : {kMaxXmlNesting + 1, 40000}) {
        EXPECT_FALSE(ParseXmlDocument(document, NestedXml(levels))) << levels;
        EXPECT_EQ(document.RootElement(), nullptr) << levels;
    }
}

TEST(LoadXmlDocument, ChecksTheWholeFileAndItsSize) {
    platform::testing::TestSandbox sandbox("xmldoc");
    const auto good = sandbox.Path() / "good.xml";
    const auto bad = sandbox.Path() / "bad.xml";
    const std::string goodText = "\xEF\xBB\xBF<languages><language id=\"ru\"/></languages>";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(good) << goodText;
    std::ofstream(bad) << "<languages><language id=\"\xE6";

    TiXmlDocument document;
    // The size limit is inclusive and counts the three bytes of the byte order mark: the exact
    // size passes, one byte less is refused.
    ASSERT_TRUE(LoadXmlDocument(document, good, goodText.size()));
    EXPECT_EQ(document.RootElement()->ValueStr(), "languages");
    EXPECT_FALSE(LoadXmlDocument(document, good, goodText.size() - 1));
    EXPECT_EQ(document.RootElement(), nullptr);
    EXPECT_FALSE(LoadXmlDocument(document, bad, 1024));
    EXPECT_EQ(document.RootElement(), nullptr);
    EXPECT_FALSE(LoadXmlDocument(document, sandbox.Path() / "missing.xml", 1024));
}

}  // namespace
