// Tag-pair readers for XML-like single-byte text: they cut the text into tags
// and the text between them, narrow the working range to one element and read
// single attributes, without building a tree. The log-level settings file is
// read with them. The text is never copied: it must outlive the parser.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace ZR480::Utilities::XML {

// Splits the current range into tokens: a tag ("<" to its ">", quotes and
// comments respected) or the text up to the next "<".
class CHtmlTokenizer {
public:
    CHtmlTokenizer(const char* text, std::uint32_t length);
    virtual ~CHtmlTokenizer() = default;

    // The token at the current position (position moves past it); null with
    // length 0 at the end of the range.
    virtual const char* NextToken(std::uint32_t& length);

protected:
    const char* text_;          // the whole text given to the constructor
    std::uint32_t rangeStart_;  // offset of the current range in text_
    std::uint32_t rangeLength_;
    std::uint32_t position_ = 0;  // offset into the current range
    std::uint32_t savedPosition_ = 0;
};

class CHtmlParser : public CHtmlTokenizer {
public:
    using CHtmlTokenizer::CHtmlTokenizer;
};

// Adds searching for a token, entering and leaving elements, and reading an
// attribute of the last token found.
class CSuitHtmlParser : public CHtmlParser {
public:
    using CHtmlParser::CHtmlParser;

    const char* NextToken(std::uint32_t& length) override;
    // Takes tokens until one starts with `text` (without regard to case);
    // null with length 0 when the range ends first.
    virtual const char* FindToken(const char* text, std::uint32_t& length);

    // Narrows the range to the first `openTag` ... `closeTag` pair from the
    // current position (equal tags do not nest). 1 on success; 0 leaves the
    // range and position as they were.
    int EnterElement(const char* openTag, const char* closeTag);
    // Returns to the range and position saved by the matching EnterElement.
    void LeaveElement();
    // Value of attribute `name` in the next tag starting with `tagPrefix`
    // (for example "<name "); the position is left where it was either way.
    bool ReadAttribute(const char* tagPrefix, const char* name, std::string& out);

private:
    bool _find_attribute(const char* name, std::string& out);

    // One entry per entered element: the range and position to return to.
    std::deque<std::uint32_t> savedStarts_;
    std::deque<std::uint32_t> savedLengths_;
    std::deque<std::uint32_t> savedPositions_;
    const char* lastToken_ = nullptr;
    std::uint32_t lastLength_ = 0;
    std::uint32_t attributeCursor_ = 0;
};

// The parser that is instantiated: the whole text is the first range.
class CXFSAdaptedHtmlParser : public CSuitHtmlParser {
public:
    CXFSAdaptedHtmlParser(const char* text, std::uint32_t length) : CSuitHtmlParser(text, length) {}
    ~CXFSAdaptedHtmlParser() override = default;
};

}  // namespace ZR480::Utilities::XML
