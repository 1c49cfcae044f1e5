// The user texts for the HTTP error statuses the update server answers with.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Zuv::Service {

struct http_status_entry {
    int code;
    const wchar_t* name;  // the status constant's name; kept for reference, never shown
    const wchar_t* message;
};

// The 24 rows in their fixed order (490 is the server's own "version not served").
std::span<const http_status_entry> HttpStatusTable();

// The translated message of the first row with this code, or the translated
// "unknown error" text when no row has it.
std::wstring GetHttpStatusText(int code);

// What a failed exchange other than an error status (the HTTP library's
// code, or a status that is no reply) means to the person reading it, as a
// source text of the interface (not translated): the library's own text is
// English whatever the interface shows.
const wchar_t* TransferFailureText(std::uint32_t code);

}  // namespace Zuv::Service
