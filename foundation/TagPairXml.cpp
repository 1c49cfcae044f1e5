// Tokenizer and tag-pair parser of single-byte XML-like text.
#include "foundation/TagPairXml.h"

#include <cstring>

#include "foundation/TextUtils.h"

namespace ZR480::Utilities::XML {

namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// End (exclusive) of the comment that starts with "<!--" at `start`: the first
// ">" directly after "--", looking from the "!" on; the range end when none.
std::uint32_t CommentEnd(const char* range, std::uint32_t start, std::uint32_t end) {
    // The first ">" that can match is at start + 4, so "<!-->" is already a whole comment of 5
    // characters. The look back reaches start + 1 at the lowest, never before the range.
    for (std::uint32_t i = start + 3; i < end; ++i) {
        if (range[i] == '>' && range[i - 1] == '-' && range[i - 2] == '-') return i + 1;
    }
    return end;
}

// End (exclusive) of the tag that starts with "<" at `start`.
std::uint32_t TagEnd(const char* range, std::uint32_t start, std::uint32_t end) {
    for (std::uint32_t i = start + 1; i < end; ++i) {
        const char c = range[i];
        if (c == '"' || c == '\'') {
            // A quoted value is jumped over whole, so the ">" in <a b="x>y"> does not end the tag.
            // A quote that is never closed makes the rest of the range part of this tag.
            const void* close = std::memchr(range + i + 1, c, end - i - 1);
            if (!close) return end;
            i = static_cast<std::uint32_t>(static_cast<const char*>(close) - range);
        } else if (c == '>') {
            return i + 1;
        } else if (c == '<') {
            // An unclosed tag stops before the next "<", which then starts a token of its own.
            return i;
        }
    }
    return end;
}

}  // namespace

// A null text gets length 0, so NextToken returns before it does any arithmetic on the pointer.
CHtmlTokenizer::CHtmlTokenizer(const char* text, std::uint32_t length)
    : text_(text), rangeStart_(0), rangeLength_(text ? length : 0) {}

// Tokens follow each other without gaps: "<a>hi</a>" gives "<a>", "hi", "</a>". They point into
// the text and have no NUL of their own, so length must go with them.
const char* CHtmlTokenizer::NextToken(std::uint32_t& length) {
    length = 0;
    if (position_ >= rangeLength_) return nullptr;
    const char* range = text_ + rangeStart_;
    const std::uint32_t start = position_;
    std::uint32_t end = start;
    if (range[start] != '<') {
        const void* next = std::memchr(range + start, '<', rangeLength_ - start);
        end = next ? static_cast<std::uint32_t>(static_cast<const char*>(next) - range)
                   : rangeLength_;
    } else if (rangeLength_ - start >= 4 && std::memcmp(range + start, "<!--", 4) == 0) {
        // Comments are told apart first, because an apostrophe or ">" inside one would mislead
        // TagEnd.
        end = CommentEnd(range, start, rangeLength_);
    } else {
        end = TagEnd(range, start, rangeLength_);
    }
    position_ = end;
    length = end - start;
    return range + start;
}

// Remembers the token for _find_attribute and rewinds the attribute cursor. FindToken takes its
// tokens through here, so a successful search leaves its match ready for attribute reading.
const char* CSuitHtmlParser::NextToken(std::uint32_t& length) {
    lastToken_ = CHtmlTokenizer::NextToken(length);
    lastLength_ = length;
    attributeCursor_ = 0;
    return lastToken_;
}

const char* CSuitHtmlParser::FindToken(const char* text, std::uint32_t& length) {
    for (;;) {
        const char* token = NextToken(length);
        if (!token) return nullptr;
        // A lone "<" would otherwise match every tag text as a prefix of it.
        if (length == 1 && token[0] == '<' && text[0] == '<') continue;
        // The search text goes first because the NUL that stops the comparison is looked for in
        // the first argument; the token has none.
        if (CompareNoCase(text, token, static_cast<int>(length), kStopAtNul)) return token;
    }
}

// The state is saved before the search, so a failed search is undone by LeaveElement. The saved
// position lies before the element: after leaving, the same tags would find the same element again
// unless the caller moves on.
int CSuitHtmlParser::EnterElement(const char* openTag, const char* closeTag) {
    savedStarts_.push_back(rangeStart_);
    savedLengths_.push_back(rangeLength_);
    savedPositions_.push_back(position_);
    std::uint32_t length = 0;
    const char* open = FindToken(openTag, length);
    const char* close = open ? FindToken(closeTag, length) : nullptr;
    if (!close) {
        LeaveElement();
        return 0;
    }
    // The new range includes both tags, so the open tag is its first token. For "x<a>hi</a>" the
    // open tag is at 1 and the close tag at 6 with length 4: start 1, length 9.
    rangeStart_ = static_cast<std::uint32_t>(open - text_);
    rangeLength_ = static_cast<std::uint32_t>(close + length - open);
    position_ = 0;
    return 1;
}

// The three stacks grow and shrink together. With nothing entered, this only rewinds to the start
// of the range.
void CSuitHtmlParser::LeaveElement() {
    if (savedStarts_.empty()) {
        position_ = 0;
        return;
    }
    rangeStart_ = savedStarts_.back();
    rangeLength_ = savedLengths_.back();
    position_ = savedPositions_.back();
    savedStarts_.pop_back();
    savedLengths_.pop_back();
    savedPositions_.pop_back();
}

bool CSuitHtmlParser::ReadAttribute(const char* tagPrefix, const char* name, std::string& out) {
    out.clear();
    savedPosition_ = position_;
    std::uint32_t length = 0;
    // Only the first tag that matches the prefix is examined; later ones are not tried when it
    // lacks the attribute.
    const bool found = FindToken(tagPrefix, length) && _find_attribute(name, out);
    position_ = savedPosition_;
    return found;
}

// Works outwards from each "=": back for the name, forward for the value. In <name level="5"> the
// "=" is at 11, the name spans 6 to 11, the value 13 to 14, and the search would go on at 15.
// Needs a token from a successful search.
bool CSuitHtmlParser::_find_attribute(const char* name, std::string& out) {
    const char* token = lastToken_;
    const std::uint32_t size = lastLength_;
    for (;;) {
        const std::uint32_t cursor = attributeCursor_;
        const void* eqFound = std::memchr(token + cursor, '=', size - cursor);
        if (!eqFound) return false;
        const auto eq = static_cast<std::uint32_t>(static_cast<const char*>(eqFound) - token);
        // The name may not reach back into the "<" that opens a tag.
        const std::uint32_t floor = (cursor == 0 && size > 0 && token[0] == '<') ? 1 : cursor;
        std::uint32_t nameEnd = eq;
        while (nameEnd > floor && IsBlank(token[nameEnd - 1])) --nameEnd;
        // No name stands before this "=", as when it directly follows the closing quote of the
        // previous value. Stepping past it keeps the loop moving.
        if (nameEnd == floor) {
            attributeCursor_ = eq + 1;
            continue;
        }
        std::uint32_t nameStart = nameEnd;
        while (nameStart > floor && !IsBlank(token[nameStart - 1])) --nameStart;

        std::uint32_t valueStart = eq + 1;
        while (valueStart < size && IsBlank(token[valueStart])) ++valueStart;
        if (valueStart >= size) return false;
        std::uint32_t valueEnd = valueStart;
        std::uint32_t next = 0;  // where the search goes on after this attribute
        const char quote = token[valueStart];
        if (quote == '\'' || quote == '"') {
            ++valueStart;
            const void* close = std::memchr(token + valueStart, quote, size - valueStart);
            if (!close) return false;
            valueEnd = static_cast<std::uint32_t>(static_cast<const char*>(close) - token);
            next = valueEnd + 1;
        } else {
            while (valueEnd < size && !IsBlank(token[valueEnd]) && token[valueEnd] != '>') {
                ++valueEnd;
            }
            // An unquoted value must be ended by a blank or ">"; one that runs to the end of the
            // token is taken as cut off.
            if (valueEnd >= size) return false;
            next = valueEnd;
        }
        if (valueEnd == valueStart) return false;

        // A found name longer than the requested one can never equal it; the
        // check also keeps the comparison inside the requested name.
        const std::uint32_t nameLength = nameEnd - nameStart;
        if (nameLength <= std::strlen(name) &&
            CompareNoCase(token + nameStart, name, static_cast<int>(nameLength))) {
            out.append(token + valueStart, valueEnd - valueStart);
            attributeCursor_ = next;
            return true;
        }
        attributeCursor_ = next;
    }
}

}  // namespace ZR480::Utilities::XML
