// A complete scan session of the given device, as the utility's scan dialog
// fills it in, for tests that start a scan load or an upload.
#pragma once

#include <string>

#include "shared_messages/SessionData.h"

namespace Zuv::Service::testing {

inline session_data SampleSession(const std::wstring& uin) {
    session_data session;
    session.uin = uin;
    session.timestamp.wYear = 2024;
    session.timestamp.wMonth = 1;
    session.timestamp.wDay = 31;
    session.timestamp.wHour = 9;
    session.timestamp.wMinute = 5;
    session.timestamp.wSecond = 7;
    session.validity = 0;
    session.rotation_angle = 0;
    session.orientation = 0;
    session.currency = L"RUB";
    session.nominal = 100;
    session.release = 1997;
    session.release_version = L"A";
    return session;
}

}  // namespace Zuv::Service::testing
