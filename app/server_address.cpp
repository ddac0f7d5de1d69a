#include "app/server_address.h"

namespace {

// "name:port" that the URL parser takes for a relative path, because the
// name cannot be a scheme: an IPv4 address, a name with "_", an
// international name. Anything that could make the text a URL (a slash, a
// query, credentials, brackets, blanks, a second colon) keeps it out.
bool split_name_and_port(const QString& text, QString* name, QString* port)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    static const QString kUrlMarks = QStringLiteral(":/?#@[]\\");
    for (const QChar c : text) {
        if (c.isSpace() || (kUrlMarks.contains(c) && c != QLatin1Char(':')))
            return false;
    }
    if (text.indexOf(QLatin1Char(':'), colon + 1) >= 0)
        return false;
    *name = text.left(colon);
    *port = text.mid(colon + 1);
    return true;
}

} // namespace

ServerAddress parse_server_address(const QString& text, const DefaultPort& default_port)
{
    ServerAddress a;
    a.url = QUrl(text, QUrl::TolerantMode);
    const QString scheme = a.url.scheme();
    const QString host = a.url.host(QUrl::FullyDecoded);
    const QString path = a.url.path(QUrl::FullyDecoded);
    QString name;
    QString port_text;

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
    } else if (split_name_and_port(path, &name, &port_text)) {
        // Lower-cased as the parser lower-cases a name it reads as a scheme,
        // so that every name:port gives its host the same way.
        a.kind = ServerAddress::Kind::NameAndPort;
        a.host = name.toLower();
        a.port = port_text.toUShort();
    } else {
        a.kind = ServerAddress::Kind::BareName;
        a.host = path;
        a.port = static_cast<quint16>(default_port(kBareNamePort));
    }
    return a;
}

QString server_address_text(const QUrl& url, const QString& host, quint16 port)
{
    if (!url.host().isEmpty()) {
        // A port that came from server/port rather than from the address is
        // written into it: the dialog's own default might differ.
        QUrl shown = url;
        const bool tls = url.scheme().endsWith(QLatin1Char('s'), Qt::CaseInsensitive);
        if (url.port() < 0 && port != (tls ? kUrlTlsPort : kUrlPlainPort))
            shown.setPort(port);
        return shown.toString();
    }
    if (port == kBareNamePort)
        return host;
    return host + QLatin1Char(':') + QString::number(port);
}
