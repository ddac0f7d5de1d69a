#include "app/settings.h"

#include "app/pelm_run.h"
#include "app/secret_store.h"

#include <QNetworkProxyFactory>
#include <QSettings>
#include <QTextCodec>

namespace {

const QString kAddressKey = QStringLiteral("server/address");
const QString kPortKey = QStringLiteral("server/port");
const QString kProxyEnabledKey = QStringLiteral("proxy/enabled");
const QString kProxyServerKey = QStringLiteral("proxy/server");
const QString kProxyParamsKey = QStringLiteral("proxy/params");

void apply_address(PelmRun& run, const ServerAddress& a)
{
    run.url = a.url;
    run.host = a.host;
    run.port = a.port;
    run.path = a.path;
    run.use_tls = a.use_tls;
}

} // namespace

std::unique_ptr<QSettings> open_settings(const QString& ini_path)
{
    auto settings = std::make_unique<QSettings>(ini_path, QSettings::IniFormat);
    // Qt 5 knows no codec named "System": asked by that name it sets none,
    // and the file is read as Latin-1. The locale's codec is what is meant.
    if (!settings->iniCodec())
        settings->setIniCodec(QTextCodec::codecForLocale());
    return settings;
}

ServerAddress read_server_address(QSettings& settings)
{
    const QString text = settings.value(kAddressKey, QString::fromLatin1(kDefaultServerHost)).toString();
    return parse_server_address(text, [&settings](int builtin) {
        return settings.value(kPortKey, builtin).toInt();
    });
}

ServerAddress typed_server_address(const QString& text)
{
    return parse_server_address(text, [](int builtin) { return builtin; });
}

QString system_proxy_default()
{
    const QNetworkProxyQuery query(QUrl(QString::fromLatin1(kProxyProbeUrl)),
                                   QNetworkProxyQuery::UrlRequest);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    if (proxies.isEmpty())
        return QString();
    return proxies.first().hostName() + QLatin1Char(':') + QString::number(proxies.first().port());
}

QString basic_credentials(const QString& user, const QString& password)
{
    return QString::fromLatin1((user + QLatin1Char(':') + password).toUtf8().toBase64());
}

std::pair<QString, QString> split_credentials(const QString& basic)
{
    const QByteArray decoded = QByteArray::fromBase64(basic.toUtf8());
    // Up to the first NUL, as a C string would end.
    const QString text = QString::fromUtf8(decoded.constData());
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {text, QString()};
    return {text.left(colon), text.mid(colon + 1)};
}

void PelmRun::read_settings()
{
    const std::unique_ptr<QSettings> settings = open_settings(ini_path);
    apply_address(*this, read_server_address(*settings));

    use_proxy = settings->value(kProxyEnabledKey, false).toBool();
    if (!use_proxy)
        return;
    proxy_server = settings->value(kProxyServerKey, system_proxy_default()).toString();
    SecretStore store(ini_path);
    QString kept;
    if (store.lookup(&kept))
        proxy_params = kept;
    else
        proxy_params = settings->value(kProxyParamsKey).toString();
}

bool store_settings(PelmRun& run, const TypedSettings& typed)
{
    const ServerAddress address = typed_server_address(typed.address);
    apply_address(run, address);
    run.use_proxy = typed.use_proxy;
    if (typed.use_proxy) {
        run.proxy_server = typed.proxy;
        run.proxy_params = basic_credentials(typed.user, typed.password);
    }

    const std::unique_ptr<QSettings> settings = open_settings(run.ini_path);
    // A URL is kept whole, so that the next start gets its scheme (and with
    // it TLS) and path back; a name is kept alone, its port in server/port.
    settings->setValue(kAddressKey, address.kind == ServerAddress::Kind::Url ? address.url.toString()
                                                                              : address.host);
    settings->setValue(kPortKey, int(run.port));
    settings->setValue(kProxyEnabledKey, run.use_proxy);
    if (run.use_proxy) {
        settings->setValue(kProxyServerKey, run.proxy_server);
        // Without the secret store the credentials serve this run only: they
        // never go into the file in clear.
        SecretStore store(run.ini_path);
        if (store.store(run.proxy_params))
            settings->remove(kProxyParamsKey);
    }
    settings->sync();
    return settings->status() == QSettings::NoError;
}
