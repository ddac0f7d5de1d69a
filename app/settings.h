#pragma once

#include "app/server_address.h"

#include <QString>

#include <memory>
#include <utility>

class PelmRun;
class QSettings;

// The update server used when the settings file names none.
inline constexpr char kDefaultServerHost[] = "update.pelmora.ru";
// The address the system proxy configuration is asked about for the
// default HTTP proxy.
inline constexpr char kProxyProbeUrl[] = "http://www.pelmora.ru/";

// The settings file as both the start-up reading and the dialog open it.
std::unique_ptr<QSettings> open_settings(const QString& ini_path);

// The address rule as start-up applies it: server/address, with default
// ports from server/port.
ServerAddress read_server_address(QSettings& settings);
// The address rule as the settings dialog applies it: built-in default ports.
ServerAddress typed_server_address(const QString& text);

// "host:port" of the first proxy the system configuration gives for
// kProxyProbeUrl (":0" when it says no proxy), empty when it gives none.
QString system_proxy_default();

// The proxy credentials as sent after "Proxy-Authorization: Basic ".
QString basic_credentials(const QString& user, const QString& password);
// User and password from a Basic value, split at the first colon.
std::pair<QString, QString> split_credentials(const QString& basic);

// What the settings dialog hands over on OK; proxy, user and password count
// only when use_proxy is set.
struct TypedSettings {
    QString address;
    bool use_proxy = false;
    QString proxy;
    QString user;
    QString password;
};

// Puts typed settings into `run` and into its settings file; the proxy
// credentials go to the desktop's secret store, and stay out of the file.
// False when the file could not be written (the run has the values anyway).
[[nodiscard]] bool store_settings(PelmRun& run, const TypedSettings& typed);
