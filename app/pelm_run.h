#pragma once

#include "streams/node.h"

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <QUrl>

#include <functional>
#include <string>
#include <unordered_map>

struct ServiceCall;

// Program version, sent to the server and shown in the settings dialog.
inline constexpr char kProgramVersion[] = "72.19.5.36";

// One pending download, keyed in PelmRun::downloads by the server's name.
struct FileEntry {
    std::string key;
    QString local_path;
    std::string time;
    int size = 0;
    std::string hash;
};

// What one file adds to the progress total: its size, a fifth of it above
// 4 KiB (large files mostly arrive compressed).
int progress_share(int size);

// The state of one update run. Built once per process, on first use, while
// the progress window is constructed; it installs the program for the user
// and reads the settings in its constructor.
class PelmRun : public QObject {
    Q_OBJECT
public:
    static PelmRun& instance();

    PelmRun();
    ~PelmRun() override;

    // One request to the update server; the reply tree lands in `result`.
    [[nodiscard]] bool request(CNode* result, const ServiceCall& call, bool progress);
    // The same with the target's service part written by the caller (see
    // request_target()); an empty one fails at once, last_error untouched.
    [[nodiscard]] bool request(CNode* result, const std::string& service, bool progress);
    // Fills `downloads`, `total` and `file_count` from `tree`.
    int build_download_list();
    // Appends one line to the log file.
    void log(const QString& text);

    QFile log_file;
    QTextStream log_stream;
    QMutex log_mutex;
    CNode tree;
    QString ini_path;
    QString log_path;
    QString host;
    QString path;
    QString proxy_server;
    QString proxy_params;
    QString last_error;
    quint16 port = 7777;
    bool use_proxy = false;
    bool use_tls = false;
    bool canceled = false;
    int total = 0;
    int file_count = 0;
    std::string client_id;
    QUrl url;
    std::unordered_map<std::string, FileEntry> downloads;
    // A download's reply size, passed on from its connection (see
    // CSocket::reply_announced); set by the progress window. A callback, so
    // that the signals and the slot keep their indexes.
    std::function<void(qint64)> reply_announced;

signals:
    void bytesReceived(qint64);
    void currentFileName(QString);
    void abort();

public slots:
    void cancel();

private:
    void install();
    void read_settings();
};

// A name (or other text from the server) as the log shows it: control
// characters, line and paragraph separators and bidirectional controls are
// escaped as \n, \r, \t, \xHH or \uHHHH, and a backslash as \\, so that the
// text can neither start a line of its own nor steer a terminal.
QString log_escaped(const QString& text);

// A server's error text as the box and the log show it: its line breaks
// stay, as line feeds, and a tab becomes a space; every other control
// character is dropped.
QString printable_error_text(const QString& text);
