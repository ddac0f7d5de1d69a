#include "app/server_address.h"

ServerAddress parse_server_address(const QString& text, const DefaultPort& default_port)
{
    ServerAddress a;
    a.url = QUrl(text, QUrl::TolerantMode);
    const QString scheme = a.url.scheme();
    const QString host = a.url.host(QUrl::FullyDecoded);
    const QString path = a.url.path(QUrl::FullyDecoded);

    if (!host.isEmpty()) {
        a.kind = ServerAddress::Kind::Url;
        a.host = host;
        a.path = path;
        a.use_tls = scheme.endsWith(QLatin1Char('s'), Qt::CaseInsensitive);
        const int written = a.url.port();
        a.port = static_cast<quint16>(
            written >= 0 ? written : default_port(a.use_tls ? kUrlTlsPort : kUrlPlainPort));
    } else if (!scheme.isEmpty()) {
        // "myhost:8080": the parser took the name for a scheme and the port
        // for the path.
        a.kind = ServerAddress::Kind::NameAndPort;
        a.host = scheme;
        a.port = path.toUShort();
    } else {
        a.kind = ServerAddress::Kind::BareName;
        a.host = path;
        a.port = static_cast<quint16>(default_port(kBareNamePort));
    }
    return a;
}

QString server_address_text(const QUrl& url)
{
    return url.isValid() ? url.toString() : url.path(QUrl::FullyDecoded);
}
