#pragma once

// What the server answers: the file list of the served folder and its
// files, plain or deflated, as data trees.
//
//   GET [http://authority][/prefix~]project(~|/)ClientFiles?...       file list
//   GET [http://authority][/prefix~]project(~|/)downloadFile?...&ArchTypes=zip&FileName=NAME
//
// Files are streamed from disk, so no reply is ever held in memory whole.

#include "tools/update_server/deflate_cache.h"

#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <string>

class Connection;
class QFileInfo;
struct TreeNode;

// One line to standard error, whole even when threads log at once.
void log_line(const std::string& text);

class Server {
public:
    Server(const QString& root, bool plain);

    // Answers the one request of `c`; safe to call from many threads.
    void serve(Connection& c, const std::string& peer);

private:
    struct HashEntry {
        qint64 size;
        qint64 mtime;
        std::string hash;
    };

    void reply_tree(Connection& c, const TreeNode& tree);
    void reply_error(Connection& c, const QString& text);
    void file_list(Connection& c);
    void download(Connection& c, const QString& name, bool zip);
    std::string file_hash(const QFileInfo& info);
    QStringList optional_names();

    QString root_;
    bool plain_;
    std::mutex hash_mutex_;
    std::map<QString, HashEntry> hashes_;
    DeflateCache zips_;
};
