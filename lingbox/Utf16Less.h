// The order of texts by their UTF-16 code units. wchar_t holds whole code points
// here, so the plain order of std::wstring would put a character above U+FFFF
// after U+E000-U+FFFF, where UTF-16 puts its surrogates before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Localization {

struct Utf16Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        Units left(a);
        Units right(b);
        while (!left.AtEnd() && !right.AtEnd()) {
            const std::uint32_t l = left.Next();
            const std::uint32_t r = right.Next();
            if (l != r) return l < r;
        }
        if (left.AtEnd() != right.AtEnd()) return left.AtEnd();
        // Equal units (a surrogate pair held as two wchar_t against the code point
        // itself): fall back to the code points so that distinct texts stay distinct.
        return a < b;
    }

private:
    // Walks a text as UTF-16 code units: a code point above U+FFFF gives its two
    // surrogates; anything else is a unit of its own.
    class Units {
    public:
        explicit Units(const std::wstring& text) : m_text(text) {}

        bool AtEnd() const { return m_index == m_text.size() && m_pendingLow == 0; }

        std::uint32_t Next() {
            if (m_pendingLow != 0) return std::exchange(m_pendingLow, 0);
            const auto c = static_cast<std::uint32_t>(m_text[m_index++]);
            if (c < 0x10000 || c > 0x10FFFF) return c;
            const std::uint32_t offset = c - 0x10000;
            m_pendingLow = 0xDC00 + (offset & 0x3FF);
            return 0xD800 + (offset >> 10);
        }

    private:
        const std::wstring& m_text;
        std::size_t m_index = 0;
        std::uint32_t m_pendingLow = 0;
    };
};

}  // namespace Localization
