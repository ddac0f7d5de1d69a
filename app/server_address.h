#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// The connection values that one server address text yields.
struct ServerAddress {
    enum class Kind {
        Url,          // has a host: scheme://host[:port]/path, or //host/path
        NameAndPort,  // name:port
        BareName,     // anything else; the whole text is the host
    };

    Kind kind = Kind::BareName;
    QUrl url;
    QString host;
    quint16 port = 0;
    QString path;
    bool use_tls = false;
};

// Default ports of the rule; a URL with a scheme ending in "s" uses the TLS one.
inline constexpr int kUrlTlsPort = 443;
inline constexpr int kUrlPlainPort = 8080;
inline constexpr int kBareNamePort = 7777;

// Asked for the port when the address names none: gets the built-in default
// of the case (kUrlTlsPort, kUrlPlainPort or kBareNamePort) and returns the
// port to use. Values outside 0..65535 keep their low 16 bits.
using DefaultPort = std::function<int(int builtin_default)>;

// Splits an address as typed by the user or kept in the settings file.
// Start-up passes a DefaultPort that reads server/port; the settings dialog
// passes one that returns the built-in default unchanged.
ServerAddress parse_server_address(const QString& text, const DefaultPort& default_port);

// The address as the settings dialog shows it, for the values an address
// gave: one that means the same server when typed back, with its port
// whenever the dialog's default would differ. Built from host and port, not
// from the URL alone, since a name's port may come from server/port.
QString server_address_text(const QUrl& url, const QString& host, quint16 port);
