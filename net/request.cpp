#include "app/pelm_run.h"

#include "net/socket.h"

QString request_error_text(const CSocket& socket)
{
    QString tail;
    if (!socket.last_error.isEmpty())
        tail = QLatin1Char('\n') + socket.last_error;
    if (socket.status != 0 && socket.status != 200) {
        return QLatin1Char('(') + QString::number(socket.status) + QStringLiteral(") ")
            + from_cp1251(socket.reason.data(), static_cast<int>(socket.reason.size())) + tail;
    }
    return tail;
}

bool PelmRun::request(CNode* result, const std::string& target, bool progress)
{
    if (target.empty())
        return false;

    CSocket socket(this);
    connect(this, &PelmRun::abort, &socket, &CSocket::abort);
    if (progress)
        connect(&socket, &CSocket::bytesReceived, this, &PelmRun::bytesReceived);

    if (use_tls && !use_proxy && !socket.init_tls()) {
        last_error = request_error_text(socket);
        return false;
    }

    const std::string host_text = host.toUtf8().toStdString() + ':' + std::to_string(port);

    std::string text;
    text.reserve(1024);
    text += "GET ";
    if (use_proxy) {
        if (path.isEmpty())
            text += "http://" + host_text + '/';
        else
            text += url.toString().toUtf8().toStdString() + '~';
    } else {
        if (path.isEmpty())
            text += '/';
        else
            text += path.toUtf8().toStdString() + '~';
    }
    text += target;
    text += " HTTP/1.1\r\nHost: ";
    text += host_text;
    text += "\r\n";
    if (use_proxy && !proxy_params.isEmpty()) {
        text += "Proxy-Authorization: Basic ";
        text += proxy_params.toUtf8().toStdString();
        text += "\r\nConnection: keep-alive\r\n";
    }
    text += "\r\n";
    const CStream request_stream(text);

    QString peer_host = host;
    unsigned short peer_port = port;
    if (use_proxy) {
        const int colon = proxy_server.indexOf(QLatin1Char(':'));
        peer_host = colon < 0 ? proxy_server : proxy_server.left(colon);
        peer_port = colon < 0 ? 0 : proxy_server.mid(colon + 1).toUShort();
    }

    if (!socket.exec(peer_host, peer_port, request_stream, 60)
        || (socket.content_type != "rawxml" && socket.content_type != "application/octet-stream")) {
        last_error = request_error_text(socket);
        return false;
    }

    result->clear();
    // The payload keeps the received bytes: a large file is held once.
    result->read_in_place(socket);
    if (result->is_empty()) {
        last_error = request_error_text(socket);
        return false;
    }
    if (equal_nocase(result->name, "error")) {
        const std::string& text_value = result->value_at("error", std::string());
        last_error = from_cp1251(text_value.data(), static_cast<int>(text_value.size()));
        return false;
    }
    return true;
}
