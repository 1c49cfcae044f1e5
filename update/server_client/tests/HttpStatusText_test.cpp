// The status table and its lookup.
#include "update/server_client/HttpStatusText.h"

#include <gtest/gtest.h>

using namespace Zuv::Service;

// Pins the order of the status table and the text found for a code. The expected list ends with
// 490 after 505, so the rows are not sorted by code and a search must not assume ascending order.
TEST(HttpStatusTextTest, TableHoldsTheTwentyFourRowsInTheirOrder) {
    std::vector<int> codes;
    for (const auto& row : HttpStatusTable()) codes.push_back(row.code);
    EXPECT_EQ(codes,
              (std::vector<int>{400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411,
                                412, 413, 414, 415, 449, 500, 501, 502, 503, 504, 505, 490}));
}

// 599 and 200 have no row, so both must give the fallback text: a success code is treated like an
// unlisted error.
TEST(HttpStatusTextTest, LooksUpTheMessageOrFallsBackToUnknown) {
    struct Case {
        int code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {404,
         L"Сервер не нашел соответствующего ресурса по указанному адресу. Проверьте правильность "
         L"имени "
         L"сервера обновлений в настройках приложения."},
        {490,
         L"Текущая версия приложения не поддерживается. Необходимо установить новую версию "
         L"NVX_Update.exe"},
        {505,
         L"Сервер не поддерживает или отказывается поддерживать, версию HTTP протокола, которая "
         L"используется в "
         L"сообщении запроса."},
        {599, L"Неизвестная ошибка"},
        {200, L"Неизвестная ошибка"},
    };
    // The code is streamed into the message because one assertion serves all rows.
    for (const auto& c : cases) EXPECT_EQ(GetHttpStatusText(c.code), c.text) << c.code;
}
