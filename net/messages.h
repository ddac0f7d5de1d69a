#pragma once

// Every text the connection code shows the user, in one place so that they
// keep one voice. They are not translated: the connection's own texts never
// pass through Qt's lookup.

namespace net_text {

inline constexpr char kUnknownError[] = "Неизвестная ошибка";
inline constexpr char kTimedOut[] = "Превышено время ожидания ответа";
inline constexpr char kCancelled[] = "Соединение прервано";
inline constexpr char kPeerClosed[] = "Сервер закрыл соединение";

// The reply cannot be framed.
inline constexpr char kBadReply[] = "Сервер прислал ответ, который не удалось разобрать";
inline constexpr char kNoLength[] = "Сервер не указал длину ответа";
inline constexpr char kBadLength[] = "Сервер указал неверную длину ответа";
// A file travels as one blob of 32-bit length: nothing longer is a reply.
inline constexpr char kTooLong[] = "Сервер объявил слишком длинный ответ (более 4 ГБ)";
inline constexpr char kChunked[] = "Сервер прислал ответ частями (chunked), такой ответ не поддерживается";
inline constexpr char kExtraBytes[] = "Сервер прислал больше данных, чем объявил";
inline constexpr char kOutOfMemory[] = "Недостаточно памяти для ответа сервера; закройте другие программы и повторите попытку";

// The reply is framed but holds no usable tree.
inline constexpr char kWrongType[] = "Сервер прислал ответ неизвестного типа: %1";
inline constexpr char kNoType[] = "Сервер не указал тип ответа";
inline constexpr char kEmptyReply[] = "Сервер прислал пустой ответ";
inline constexpr char kErrorWithoutText[] = "Сервер сообщил об ошибке без описания";

// The server's certificate, by OpenSSL's verification result.
inline constexpr char kCertExpired[] = "Срок действия сертификата сервера истёк";
inline constexpr char kCertNotYetValid[] = "Сертификат сервера ещё не вступил в силу";
inline constexpr char kCertUnknownAuthority[] = "Сертификат сервера выдан неизвестным центром сертификации";
inline constexpr char kCertWrongHost[] = "Сертификат сервера выдан на другое имя";
inline constexpr char kCertRefused[] = "Сертификат сервера не прошёл проверку: %1";

// The proxy's answer to the tunnel request.
inline constexpr char kProxyBadReply[] = "Прокси-сервер прислал ответ, который не удалось разобрать";

} // namespace net_text
