#include "net/request.h"

#include "app/pelm_run.h"
#include "net/error_text.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/out_of_memory_p.h"
#include "net/request_target.h"
#include "net/socket.h"

#include <algorithm>
#include <string>

namespace {

bool accepted_type(const std::string& type)
{
    return type == "rawxml" || type == "application/octet-stream";
}

// The server's own words in an error tree, empty when the body holds none.
QString error_tree_text(CSocket& socket)
{
    CNode tree;
    if (!fits_in_memory([&] { tree.read(socket); }))
        return QString();
    if (!equal_nocase(tree.name, "error"))
        return QString();
    return from_cp1251(tree.value.data(), static_cast<int>(tree.value.size()));
}

} // namespace

QString request_error_text(const CSocket& socket)
{
    QString text;
    if (socket.status != 0 && socket.status != 200) {
        text = QLatin1Char('(') + QString::number(socket.status) + QStringLiteral(") ")
            + from_cp1251(socket.reason.data(), static_cast<int>(socket.reason.size()));
    }
    // The library ends each of its lines with a line feed; a text shown to
    // the user neither starts nor ends with an empty line.
    QString error = socket.last_error;
    while (error.endsWith(QLatin1Char('\n')))
        error.chop(1);
    if (!error.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + error;
    return text;
}

namespace {

TargetAddress target_address(const PelmRun& run)
{
    TargetAddress address;
    // Only plain HTTP goes to the proxy in absolute form; TLS goes through a
    // tunnel and speaks inside it as directly.
    address.absolute_form = run.use_proxy && !run.use_tls;
    address.host_port = run.host.toUtf8().toStdString() + ':' + std::to_string(run.port);
    address.path = run.path.toUtf8().toStdString();
    address.url = run.url.toString().toUtf8().toStdString();
    return address;
}

// PelmRun::request, under its guard: an allocation that fails in here fails
// the request, never the program.
bool fetch_tree(PelmRun& run, CNode* result, const TargetAddress& address, const std::string& target, bool progress)
{
    // No parent: the run object outlives this frame, and a display that
    // ends inside one of the socket's waits makes Qt exit() from there; the
    // run object's destruction at exit would then free a stack object.
    CSocket socket;
    QObject::connect(&run, &PelmRun::abort, &socket, &CSocket::abort);
    if (progress) {
        QObject::connect(&socket, &CSocket::bytesReceived, &run, &PelmRun::bytesReceived);
        socket.reply_announced = [&run](qint64 size) {
            if (run.reply_announced)
                run.reply_announced(size);
        };
    }

    if (run.use_tls && !socket.init_tls()) {
        run.last_error = request_error_text(socket);
        return false;
    }

    // A TLS server is reached through the proxy by a tunnel.
    if (run.use_proxy && run.use_tls)
        socket.tunnel_to(run.host, run.port, run.proxy_params.toUtf8().toStdString());

    std::string text;
    text.reserve(1024);
    text += "GET ";
    text += target;
    text += " HTTP/1.1\r\nHost: ";
    text += address.host_port;
    text += "\r\n";
    if (address.absolute_form && !run.proxy_params.isEmpty()) {
        text += "Proxy-Authorization: Basic ";
        text += run.proxy_params.toUtf8().toStdString();
        text += "\r\nConnection: keep-alive\r\n";
    }
    text += "\r\n";
    const CStream request_stream(text);

    QString peer_host = run.host;
    unsigned short peer_port = run.port;
    if (run.use_proxy) {
        const int colon = run.proxy_server.indexOf(QLatin1Char(':'));
        peer_host = colon < 0 ? run.proxy_server : run.proxy_server.left(colon);
        peer_port = colon < 0 ? 0 : run.proxy_server.mid(colon + 1).toUShort();
    }

    if (!socket.exec(peer_host, peer_port, request_stream, net_limits::kWaitSeconds)) {
        run.last_error = request_error_text(socket);
        // A refusal may carry the server's own words.
        if (socket.status != 200 && socket.body_complete && accepted_type(socket.content_type)) {
            const QString words = error_tree_text(socket);
            if (!words.isEmpty())
                run.last_error += QLatin1Char('\n') + words;
        }
        return false;
    }
    if (!accepted_type(socket.content_type)) {
        run.last_error = socket.content_type.empty()
            ? QString::fromUtf8(net_text::kNoType)
            : QString::fromUtf8(net_text::kWrongType)
                  .arg(QString::fromLatin1(socket.content_type.data(),
                                           std::min<int>(net_limits::kShownTypeRoom,
                                                         static_cast<int>(socket.content_type.size()))));
        return false;
    }

    result->clear();
    // The payload keeps the received bytes: a large file is held once.
    if (!fits_in_memory([&] { result->read_in_place(socket); })) {
        result->clear();
        run.last_error = QString::fromUtf8(net_text::kOutOfMemory);
        return false;
    }
    const bool error_tree = equal_nocase(result->name, "error");
    if (result->is_empty()) {
        run.last_error = QString::fromUtf8(error_tree ? net_text::kErrorWithoutText : net_text::kEmptyReply);
        return false;
    }
    if (error_tree) {
        const std::string& text_value = result->value_at("error", std::string());
        run.last_error = text_value.empty() ? QString::fromUtf8(net_text::kErrorWithoutText)
                                            : from_cp1251(text_value.data(), static_cast<int>(text_value.size()));
        return false;
    }
    return true;
}

template <typename Service>
bool guarded_request(PelmRun& run, CNode* result, const Service& service, bool progress)
{
    bool done = false;
    if (!fits_in_memory([&] {
            const TargetAddress address = target_address(run);
            done = fetch_tree(run, result, address, request_target(address, service), progress);
        })) {
        run.last_error = QString::fromUtf8(net_text::kOutOfMemory);
        return false;
    }
    return done;
}

} // namespace

bool PelmRun::request(CNode* result, const ServiceCall& call, bool progress)
{
    return guarded_request(*this, result, call, progress);
}

bool PelmRun::request(CNode* result, const std::string& service, bool progress)
{
    if (service.empty())
        return false;
    return guarded_request(*this, result, service, progress);
}
