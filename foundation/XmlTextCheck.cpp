#include "foundation/XmlTextCheck.h"

#include <cstddef>

#include "foundation/TextUtils.h"

namespace ZR480::Utilities {

namespace {

constexpr std::size_t kRefused = std::string_view::npos;

// The blanks both readers skip inside tags (TinyXML also skips more).
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// TinyXML starts an element only at a letter, "_" or a byte from 0x7F up; it
// ends "<" followed by anything else at the first ">".
bool IsNameStart(unsigned char c) { return IsLetter(c) || c == '_' || c >= 0x7F; }
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.' || c == ':';
}
// A value TinyXML reads word by word in an XML declaration cannot hide a quote
// or the end of the declaration when it holds only these.
bool IsPlainValueChar(unsigned char c) {
    return IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_';
}
// An unquoted attribute value, which TinyXML reads up to a blank, "/" or ">".
bool IsBareValueChar(unsigned char c) {
    return c != 0 && !IsBlank(c) && c != '\v' && c != '\f' && c != '/' && c != '>' && c != '<' &&
           c != '"' && c != '\'';
}

class MarkupScan {
public:
    explicit MarkupScan(std::string_view text) : text_(text) {}

    bool Accepts() const {
        int depth = 0;
        std::size_t at = 0;
        while (at < text_.size()) {
            const unsigned char c = At(at);
            if (c == '&') {
                at = CharacterReference(at);
            } else if (c != '<') {
                ++at;
            } else if (Has(at, "<!--")) {
                at = SkipPast(at + 4, "-->");
            } else if (Has(at, "<![CDATA[")) {
                at = SkipPast(at + 9, "]]>");
            } else if (Has(at, "</")) {
                if (depth == 0) return false;
                --depth;
                at = EndTag(at);
            } else if (Has(at, "<?")) {
                at = Instruction(at);
            } else {
                bool opens = false;
                at = StartTag(at, opens);
                if (depth == kMaxXmlNesting) return false;  // even an empty element is a level
                if (opens) ++depth;
            }
            if (at == kRefused) return false;
        }
        return true;
    }

private:
    // The byte at `at`; 0 past the end (and for a NUL, which no markup holds).
    unsigned char At(std::size_t at) const {
        return at < text_.size() ? static_cast<unsigned char>(text_[at]) : 0;
    }
    bool Has(std::size_t at, std::string_view what) const {
        return at <= text_.size() && text_.substr(at).starts_with(what);
    }
    // Past `end`; an unended comment or CDATA section runs to the end of the text.
    std::size_t SkipPast(std::size_t from, std::string_view end) const {
        const std::size_t found = text_.find(end, from);
        return found == std::string_view::npos ? text_.size() : found + end.size();
    }
    std::size_t SkipBlanks(std::size_t at) const {
        while (IsBlank(At(at))) ++at;
        return at;
    }
    std::size_t SkipName(std::size_t at) const {
        if (!IsNameStart(At(at))) return kRefused;
        while (IsNameChar(At(at))) ++at;
        return at;
    }

    // At "&": past a character reference, or past the "&" of anything else.
    // TinyXML reads "&#" on to the next ";" wherever it is and takes the
    // reference when only digits stand between that ";" and the last "x" or
    // "#" before it, so every "&#" must be a plain reference.
    std::size_t CharacterReference(std::size_t at) const {
        if (At(at + 1) != '#') return at + 1;
        std::size_t i = at + 2;
        const bool hex = At(i) == 'x';
        if (hex) ++i;
        const std::size_t digits = i;
        while (hex ? IsHexDigit(At(i)) : IsDigit(At(i))) ++i;
        return i > digits && At(i) == ';' ? i + 1 : kRefused;
    }

    // At the opening quote: past the closing one.
    std::size_t QuotedValue(std::size_t at) const {
        const char quote = text_[at];
        std::size_t i = at + 1;
        while (i < text_.size() && text_[i] != quote) {
            i = text_[i] == '&' ? CharacterReference(i) : i + 1;
            if (i == kRefused) return kRefused;
        }
        return i < text_.size() ? i + 1 : kRefused;
    }

    // name, blanks, "=", blanks and a value: past the value.
    std::size_t Attribute(std::size_t at, bool plainQuotedValue) const {
        std::size_t i = SkipName(at);
        if (i == kRefused) return kRefused;
        i = SkipBlanks(i);
        if (At(i) != '=') return kRefused;
        i = SkipBlanks(i + 1);
        const unsigned char quote = At(i);
        if (quote != '"' && quote != '\'') {
            if (plainQuotedValue) return kRefused;
            while (IsBareValueChar(At(i))) ++i;
            return i;
        }
        if (!plainQuotedValue) return QuotedValue(i);
        ++i;
        while (IsPlainValueChar(At(i))) ++i;
        return At(i) == quote ? i + 1 : kRefused;
    }

    // At "<" and a name: past the ">"; `opens` tells a start tag from "/>".
    std::size_t StartTag(std::size_t at, bool& opens) const {
        std::size_t i = SkipName(at + 1);
        while (i != kRefused) {
            i = SkipBlanks(i);
            if (At(i) == '>') {
                opens = true;
                return i + 1;
            }
            if (At(i) == '/') {
                opens = false;
                return At(i + 1) == '>' ? i + 2 : kRefused;
            }
            i = Attribute(i, false);
        }
        return kRefused;
    }

    // At "</": past the ">".
    std::size_t EndTag(std::size_t at) const {
        std::size_t i = SkipName(at + 2);
        if (i == kRefused) return kRefused;
        i = SkipBlanks(i);
        return At(i) == '>' ? i + 1 : kRefused;
    }

    // At "<?": past the "?>".
    std::size_t Instruction(std::size_t at) const {
        std::size_t i = SkipName(at + 2);
        while (i != kRefused) {
            const std::size_t next = SkipBlanks(i);
            if (Has(next, "?>")) return next + 2;
            if (next == i) return kRefused;  // attributes stand apart
            i = Attribute(next, true);
        }
        return kRefused;
    }

    std::string_view text_;
};

}  // namespace

bool IsReadableXml(std::string_view text) {
    return IsValidUtf8(text) && MarkupScan(text).Accepts();
}

}  // namespace ZR480::Utilities
