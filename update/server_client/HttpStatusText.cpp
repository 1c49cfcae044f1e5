// The HTTP status table and its lookup. The table is a constant array, so it
// exists before any request and needs no start-up or clean-up code.
#include "update/server_client/HttpStatusText.h"

#include <curl/curl.h>

#include "update/server_client/Translate.h"

namespace Zuv::Service {
namespace {

// Turns failure codes into texts for the person using the program, through two separate lookups.
// HTTP error statuses are searched in the table and come back already translated; failures of the
// transfer itself go through a switch whose result the caller still has to translate. Both end in
// a general text, so an unlisted code never gives an empty answer. The two kinds of number must
// not be mixed: a libcurl code handed to the table lookup finds no row and gives the "unknown
// error" text.
constexpr http_status_entry kStatusTable[] = {
    {400, L"HTTP_STATUS_BAD_REQUEST",
     L"Запрос не может быть обработан сервером из-за некорректного синтаксиса."},
    {401, L"HTTP_STATUS_DENIED", L"Запрошенный ресурс требует аутентификации пользователя."},
    {402, L"HTTP_STATUS_PAYMENT_REQ", L"Необходима оплата сервиса."},
    {403, L"HTTP_STATUS_FORBIDDEN",
     L"Сервер понял запрос, но он отказывается его выполнять из-за ограничений в доступе для "
     L"клиента к указанному ресурсу."},
    {404, L"HTTP_STATUS_NOT_FOUND",
     L"Сервер не нашел соответствующего ресурса по указанному адресу. Проверьте правильность имени "
     L"сервера обновлений в настройках приложения."},
    {405, L"HTTP_STATUS_BAD_METHOD",
     L"Указанный клиентом метод нельзя применить к текущему ресурсу."},
    {406, L"HTTP_STATUS_NONE_ACCEPTABLE",
     L"Запрошенный URI не может удовлетворить переданным в заголовке характеристикам."},
    {407, L"HTTP_STATUS_PROXY_AUTH_REQ", L"Требуется проверка подлинности прокси-сервера."},
    {408, L"HTTP_STATUS_REQUEST_TIMEOUT",
     L"Время ожидания сервером передачи данных от клиента истекло. Повторите попытку позже."},
    {409, L"HTTP_STATUS_CONFLICT",
     L"Запрос не был выполнен из-за конфликта с текущим состоянием ресурса. Пользователь должен "
     L"повторно отправить запрос с дополнительной информацией."},
    {410, L"HTTP_STATUS_GONE",
     L"Запрошенный ресурс больше не доступен на сервере, а нового адреса для пересылки "
     L"неизвестно."},
    {411, L"HTTP_STATUS_LENGTH_REQUIRED",
     L"Сервер отказывается принимать запрос с неопределенным содержанием длины. Возможно "
     L"установлено ограничение на объем загружаемых данных."},
    {412, L"HTTP_STATUS_PRECOND_FAILED",
     L"Предварительное условие, заданное в одном или нескольких полях заголовков запроса признано "
     L"неверным при проверке на сервере."},
    {413, L"HTTP_STATUS_REQUEST_TOO_LARGE",
     L"Сервер отказывается обработать запрос по причине слишком большого размера тела запроса."},
    {414, L"HTTP_STATUS_URI_TOO_LONG",
     L"Сервер отказывается обслуживать запрос, потому что запрос URI (Uniform Resource Identifier) "
     L"длиннее, чем сервер может интерпретировать."},
    {415, L"HTTP_STATUS_UNSUPPORTED_MEDIA",
     L"Сервер отказывается обслуживать запрос, потому что объект запроса находится в формате, не "
     L"поддерживаемом запрошенным ресурсом для запрошенного метода."},
    {449, L"HTTP_STATUS_RETRY_WITH", L"Недостаточно информации для обработки запроса."},
    {500, L"HTTP_STATUS_SERVER_ERROR", L"Внутренняя ошибка сервера."},
    {501, L"HTTP_STATUS_NOT_SUPPORTED",
     L"Сервер не поддерживает функциональные возможности, необходимые для выполнения запроса."},
    {502, L"HTTP_STATUS_BAD_GATEWAY",
     L"Сервер, действуя в качестве шлюза или прокси-сервера, получил недопустимый ответ от "
     L"вышестоящего сервера, к которому он обратился для выполнения запроса."},
    {503, L"HTTP_STATUS_SERVICE_UNAVAIL",
     L"Сервер временно не имеет возможности обрабатывать запросы по техническим причинам "
     L"(обслуживание, перегрузка и прочее)."},
    {504, L"HTTP_STATUS_GATEWAY_TIMEOUT",
     L"Сервер в роли шлюза или прокси-сервера не дождался ответа от вышестоящего сервера для "
     L"завершения текущего запроса."},
    {505, L"HTTP_STATUS_VERSION_NOT_SUP",
     L"Сервер не поддерживает или отказывается поддерживать, версию HTTP протокола, которая "
     L"используется в сообщении запроса."},
    {490, L"HTTP_STATUS_APP_VERSION_NOT_SUPPORTED",
     L"Текущая версия приложения не поддерживается. Необходимо установить новую версию "
     L"NVX_Update.exe"},
};

}  // namespace

// The span refers to the constant array itself, so it stays valid for the whole run and nothing
// has to be freed.
std::span<const http_status_entry> HttpStatusTable() { return kStatusTable; }

std::wstring GetHttpStatusText(int code) {
    // A plain scan, because the rows are not sorted by code: 490 stands after 505, so a binary
    // search could miss it. For 404 the fifth row matches.
    for (const auto& row : kStatusTable) {
        if (row.code == code) return Translate(row.message);
    }
    // Reached for error statuses without a row, such as 418, since RunHttpExchange sends the whole
    // range 400-599 here.
    return Translate(L"Неизвестная ошибка");
}

// Returns string literals, which the caller must not free. The parameter is a plain integer rather
// than a CURLcode because RunHttpExchange also passes HTTP statuses, such as 302 for a
// redirection; these are larger than the codes listed here and end in the default text.
const wchar_t* TransferFailureText(std::uint32_t code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return L"Сервер с таким адресом не найден";
        case CURLE_COULDNT_CONNECT:
            return L"Не удалось подключиться к серверу";
        // Covers libcurl's own connect and low-speed limits as well as the stall limit, which
        // Perform reports under the same code.
        case CURLE_OPERATION_TIMEDOUT:
            return L"Сервер не ответил вовремя";
        // RunHttpExchange chooses this code itself when the body outgrows maxBodyBytes; libcurl
        // sees only a refused write.
        case CURLE_FILESIZE_EXCEEDED:
            return L"Ответ сервера слишком велик";
        case CURLE_ABORTED_BY_CALLBACK:
            return L"Запрос отменён";
        // Also the text for a resumed reply that turned out shorter than the part already held
        // (CURLE_RANGE_ERROR).
        default:
            return L"Ошибка связи с сервером";
    }
}

}  // namespace Zuv::Service
