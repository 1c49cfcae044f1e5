/*
 * Checks how CXFSAdaptedHtmlParser cuts text into tags and plain text, and how its searches move
 * within that text. NextToken and FindToken advance a position, while ReadAttribute looks ahead
 * from it and leaves it where it was. EnterElement narrows the searched range to one element, and
 * LeaveElement undoes that and returns to where the search for the element began. Tables cover the
 * tokenizer and the attribute rules, and single tests cover how the calls combine. The last test
 * runs random text through the parser and through SelectModuleLevels.
 */
#include "foundation/TagPairXml.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/SettingsKeeper.h"

using ZR480::Utilities::XML::CXFSAdaptedHtmlParser;

namespace {

// Reads tokens until NextToken returns null, which must also set the length to 0. Tokens are
// copied by length because they point at a stretch of text with no terminator of its own.
std::vector<std::string> Tokens(const std::string& text) {
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    std::vector<std::string> tokens;
    std::uint32_t length = 0;
    while (const char* token = parser.NextToken(length)) tokens.emplace_back(token, length);
    EXPECT_EQ(length, 0u);
    return tokens;
}

struct TokenCase {
    const char* text;
    std::vector<std::string> tokens;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const TokenCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.text));
}

class TokenizerTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerTable, CutsTextIntoTagsAndText) {
    EXPECT_EQ(Tokens(GetParam().text), GetParam().tokens);
}

// Quotes inside a tag hide both angle brackets, and an unclosed quote runs to the end of the text.
// Outside quotes a new "<" ends the token before it, so "<a <b>" gives "<a " and "<b>". A comment
// ignores quotes and ends at the first "-->", whose dashes may be those of the opening: "<!-->" is
// complete. "<!- ->" has only one dash, so it is an ordinary tag that stops at its first ">".
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTable,
    ::testing::Values(TokenCase{"", {}}, TokenCase{"plain", {"plain"}},
                      TokenCase{"a<b>c</b>", {"a", "<b>", "c", "</b>"}},
                      TokenCase{"<a x='1>2' y=\"<\">t", {"<a x='1>2' y=\"<\">", "t"}},
                      TokenCase{"<a <b>", {"<a ", "<b>"}},
                      TokenCase{"<a x='open>", {"<a x='open>"}}, TokenCase{"<a b", {"<a b"}},
                      TokenCase{"<!-- <b x=\"> --><c>", {"<!-- <b x=\"> -->", "<c>"}},
                      TokenCase{"<!-->x", {"<!-->", "x"}}, TokenCase{"<!- ->x>", {"<!- ->", "x>"}},
                      TokenCase{"<!-- never closed <a>", {"<!-- never closed <a>"}},
                      TokenCase{"<<a>", {"<", "<a>"}}));

TEST(TagPairParser, FindTokenMatchesWithoutCaseAndSkipsCommentedTags) {
    const std::string text = "<!-- <name val='hidden'/> --><NAME val='seen'/>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    std::uint32_t length = 0;
    // The search text is the start of a tag, and its trailing blank keeps longer names such as
    // "<names" from matching.
    const char* token = parser.FindToken("<name ", length);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(token, length), "<NAME val='seen'/>");
    EXPECT_EQ(parser.FindToken("<name ", length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(TagPairParser, LoneLessThanNeverMatchesATagText) {
    const std::string text = "<<a>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    std::uint32_t length = 0;
    // The first token is a lone "<", shorter than the search text. It must not pass as a match
    // just because its one character agrees.
    const char* token = parser.FindToken("<a>", length);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(token, length), "<a>");
}

TEST(TagPairParser, EnterElementNarrowsTheRangeAndLeaveReturnsToTheSearchStart) {
    const std::string text = "<ROOT><x val='1'/></root><x val='2'/>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_EQ(parser.EnterElement("<root>", "</root>"), 1);
    std::string value;
    EXPECT_TRUE(parser.ReadAttribute("<x ", "val", value));
    EXPECT_EQ(value, "1");
    std::uint32_t length = 0;
    EXPECT_NE(parser.FindToken("</root>", length), nullptr);
    // The closing tag still belongs to the range, but the second x tag lies behind it.
    EXPECT_EQ(parser.FindToken("<x ", length), nullptr) << "the range ends with the element";

    parser.LeaveElement();
    EXPECT_TRUE(parser.ReadAttribute("<x ", "val", value));
    EXPECT_EQ(value, "1") << "the position is back at the start of the search";
    // LeaveElement went back to before the element, so finding its closing tag is what carries the
    // position on to the second x tag.
    ASSERT_NE(parser.FindToken("</root>", length), nullptr);
    EXPECT_TRUE(parser.ReadAttribute("<x ", "val", value));
    EXPECT_EQ(value, "2") << "skipping to the closing tag moves past the element";
}

TEST(TagPairParser, EnterElementFailsWithoutChangingThePosition) {
    const std::string text = "<a x='1'/><root ><b x='2'/></root>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    EXPECT_EQ(parser.EnterElement("<root>", "</root>"), 0) << "an opening tag with a blank differs";
    // Here the opening tag is found but no closing tag follows. Reading the first tag afterwards
    // shows that neither failed attempt moved the position.
    EXPECT_EQ(parser.EnterElement("<a ", "</nothing>"), 0);
    std::string value;
    EXPECT_TRUE(parser.ReadAttribute("<a ", "x", value));
    EXPECT_EQ(value, "1");
}

TEST(TagPairParser, ElementsNestAndUnwindInOrder) {
    const std::string text = "<r><m><n val='a'/></m><m><n val='b'/></m></r>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_EQ(parser.EnterElement("<r>", "</r>"), 1);
    std::vector<std::string> names;
    std::uint32_t length = 0;
    while (parser.EnterElement("<m>", "</m>")) {
        std::string name;
        EXPECT_TRUE(parser.ReadAttribute("<n ", "val", name));
        names.push_back(name);
        parser.LeaveElement();
        // Without this step the loop would never end: LeaveElement returns to before the same
        // "<m>", and EnterElement would find it again.
        parser.FindToken("</m>", length);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    parser.LeaveElement();
    parser.LeaveElement();  // nothing saved: only the position goes back to 0
    EXPECT_EQ(parser.EnterElement("<r>", "</r>"), 1);
}

struct AttributeCase {
    const char* tag;
    const char* name;
    bool found;
    const char* value;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const AttributeCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.tag)) << " " << c.name;
}

class AttributeTable : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeTable, ReadsTheValueOfTheNamedAttribute) {
    const AttributeCase& c = GetParam();
    // The tag in front makes the parser search for the right one, and the tag behind shows that a
    // cut-off value such as "<name val=" does not take its text from the next tag.
    const std::string text = std::string("<x/>") + c.tag + "<tail/>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    // Cases that expect no value list "", so this preset shows that a failed read clears the
    // string.
    std::string value = "stale";
    EXPECT_EQ(parser.ReadAttribute("<name ", c.name, value), c.found) << c.tag;
    EXPECT_EQ(value, c.value) << c.tag;
}

// An unquoted value ends at a blank or at ">". Blanks around "=" and the case of the name do not
// matter. Text inside another value is no attribute, so a='val=9' is passed over and 3 is read. A
// name must match in full, so "val" does not find "value", and an empty value counts as not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeTable,
    ::testing::Values(AttributeCase{"<name val='agentzuv.exe' />", "val", true, "agentzuv.exe"},
                      AttributeCase{"<name val=\"agentzuv.exe\" />", "val", true, "agentzuv.exe"},
                      AttributeCase{"<name val=agentzuv.exe />", "val", true, "agentzuv.exe"},
                      AttributeCase{"<name val=agentzuv.exe>", "val", true, "agentzuv.exe"},
                      AttributeCase{"<name VAL = 'x y' />", "val", true, "x y"},
                      AttributeCase{"<name a='1' b=\"2\" val=3 />", "val", true, "3"},
                      AttributeCase{"<name a='val=9' val='3' />", "val", true, "3"},
                      AttributeCase{"<name = 'skip' val='3' />", "val", true, "3"},
                      AttributeCase{"<name val='' />", "val", false, ""},
                      AttributeCase{"<name val='open />", "val", false, ""},
                      AttributeCase{"<name other='1' />", "val", false, ""},
                      AttributeCase{"<name value='1' />", "val", false, ""},
                      AttributeCase{"<name val=", "val", false, ""},
                      AttributeCase{"<names val='1' />", "val", false, ""}));

TEST(TagPairParser, ReadAttributeKeepsThePositionSoTagsReadInAnyOrder) {
    const std::string text = "<a v='1'/><b v='2'/>";
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
    std::string value;
    // The later tag is read first; the earlier one can be read afterwards only because the
    // position did not move.
    EXPECT_TRUE(parser.ReadAttribute("<b ", "v", value));
    EXPECT_EQ(value, "2");
    EXPECT_TRUE(parser.ReadAttribute("<a ", "v", value));
    EXPECT_EQ(value, "1");
}

}  // namespace

namespace {

// Texts made of the characters the parser reacts to, in exactly-sized buffers
// so that a read past the end shows up under the address sanitizer.
TEST(TagPairParser, ArbitraryTextIsCutIntoTokensThatAddUpToIt) {
    // As an array its size counts the terminating NUL, so the index below is taken modulo sizeof
    // minus 1 to leave it out.
    static constexpr char kAlphabet[] = "<>!-'\"= \tav/";
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(20260105);
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 47, so empty buffers are tried too.
        const std::size_t size = random() % 48;
        auto buffer = std::make_unique<char[]>(size);
        for (std::size_t i = 0; i < size; ++i)
            buffer[i] = kAlphabet[random() % (sizeof kAlphabet - 1)];
        const std::string text(buffer.get(), size);

        std::string joined;
        for (const std::string& token : Tokens(text)) {
            EXPECT_FALSE(token.empty());
            joined += token;
        }
        // Equality shows that no character was lost, repeated or moved.
        EXPECT_EQ(joined, text);

        // Scans the raw buffer, not `text`: a std::string keeps a NUL behind its last character,
        // which could hide a read one past the end. Results are ignored from here on, as the calls
        // only have to finish within the buffer.
        CXFSAdaptedHtmlParser parser(buffer.get(), static_cast<std::uint32_t>(size));
        std::string value;
        parser.ReadAttribute("<a", "v", value);
        if (parser.EnterElement("<a", "</a")) {
            parser.ReadAttribute("<", "av", value);
            parser.LeaveElement();
        }
        ZR480::Greyfin::SelectModuleLevels(buffer.get(), static_cast<std::uint32_t>(size), "a");
    }
}

}  // namespace
