#pragma once

#include <QString>

// What the user reads when a reply cannot be taken in, for whatever reason
// the server or the machine gives; kept together so they speak alike.

inline QString reply_too_long_text()
{
    return QStringLiteral("Сервер объявил слишком длинный ответ (более 4 ГБ)");
}

inline QString reply_length_invalid_text()
{
    return QStringLiteral("Сервер прислал неверную длину ответа (Content-Length)");
}

inline QString reply_out_of_memory_text()
{
    return QStringLiteral("Недостаточно памяти для ответа сервера; закройте другие программы и повторите попытку");
}
