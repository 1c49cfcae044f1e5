// Fuzzes the reader of the stored trace backlog: every block it finds is one
// "<TraceBlock>" ... "</TraceBlock>" stretch of the text (with its leading tab
// and line end), and the blocks follow each other in the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/server_client/UpdateServerClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t searchFrom = 0;
    for (const std::string& block : Zuv::Service::ExtractTraceBlocks(text)) {
        std::string_view inner = block;
        if (inner.starts_with('\t')) inner.remove_prefix(1);
        if (inner.ends_with("\n")) inner.remove_suffix(inner.ends_with("\r\n") ? 2 : 1);
        if (!inner.starts_with("<TraceBlock>") || !inner.ends_with("</TraceBlock>")) std::abort();
        const size_t at = text.find(block, searchFrom);
        if (at == std::string::npos) std::abort();
        searchFrom = at + block.size();
    }
    return 0;
}
