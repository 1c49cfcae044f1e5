// Fuzzes the tag-pair reader. The input is a list of operations, a zero byte,
// then the text: each operation byte picks a call (next token, find, enter,
// leave, read an attribute) and its argument from small tables. Every token
// handed back must lie inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/TagPairXml.h"

namespace {

using ZR480::Utilities::XML::CXFSAdaptedHtmlParser;

const char* const kTags[] = {"<GreyfinSettings>", "<clients>", "<module>", "<globals>",
                             "<loglevel>",        "<a>",       "<",        "<!--"};
const char* const kCloseTags[] = {"</GreyfinSettings>", "</clients>", "</module>", "</globals>",
                                  "</loglevel>",        "</a>",       ">",         "-->"};
const char* const kPrefixes[] = {"<name ", "<loglevel ", "<traced_modules ", "<a "};
const char* const kNames[] = {"val", "name", "v", ""};

void CheckInside(const char* token, uint32_t length, const char* text, size_t size) {
    if (!token) {
        if (length != 0) std::abort();
        return;
    }
    if (token < text || token + length > text + size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    if (!split) return 0;
    const size_t operations = static_cast<size_t>(split - data);
    // The text in a buffer of its exact size, so that a read past it is caught.
    const size_t textSize = size - operations - 1;
    std::string text(reinterpret_cast<const char*>(split + 1), textSize);
    CXFSAdaptedHtmlParser parser(text.data(), static_cast<uint32_t>(textSize));

    int depth = 0;
    for (size_t i = 0; i < operations; ++i) {
        const uint8_t op = data[i];
        const uint8_t arg = op >> 3;
        uint32_t length = 0;
        switch (op & 7) {
            case 0:
            case 1: {
                const char* token = parser.NextToken(length);
                CheckInside(token, length, text.data(), textSize);
                break;
            }
            case 2: {
                const char* token = parser.FindToken(kTags[arg % 8], length);
                CheckInside(token, length, text.data(), textSize);
                break;
            }
            case 3:
            case 4:
                if (parser.EnterElement(kTags[arg % 8], kCloseTags[arg % 8])) ++depth;
                break;
            case 5:
                // Leaving without a matching enter is a caller's error, not the text's.
                if (depth > 0) {
                    parser.LeaveElement();
                    --depth;
                }
                break;
            default: {
                std::string value;
                parser.ReadAttribute(kPrefixes[arg % 4], kNames[(arg >> 2) % 4], value);
                break;
            }
        }
    }
    return 0;
}
