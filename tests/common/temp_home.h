#pragma once

// A throw-away home folder for one test: HOME and the XDG folders point into
// a QTemporaryDir for the fixture's lifetime, so nothing reaches the real
// home. Desktop detection is cleared so xdg-utils take their generic path.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVector>
#include <QtGlobal>

#include <sys/stat.h>

class EnvOverride {
public:
    EnvOverride(const char* name, const QByteArray& value)
        : name_(name)
        , had_(qEnvironmentVariableIsSet(name))
        , old_(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvOverride()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

class TempHome {
public:
    // `home_name` is the home folder's name inside the temporary folder.
    explicit TempHome(const QString& home_name = QStringLiteral("home"))
        : home_(dir_.path() + QLatin1Char('/') + home_name)
    {
        QDir().mkpath(home_);
        set("HOME", home_);
        set("XDG_CONFIG_HOME", home_ + QStringLiteral("/.config"));
        set("XDG_DATA_HOME", home_ + QStringLiteral("/.local/share"));
        set("XDG_CACHE_HOME", home_ + QStringLiteral("/.cache"));
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
            set(name, QString());
    }

    ~TempHome() { qDeleteAll(env_); }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    bool valid() const { return dir_.isValid(); }
    // The temporary folder that holds the home folder; room for other files.
    QString root() const { return dir_.path(); }
    // A path inside the temporary folder, beside the home folder.
    QString file(const QString& name) const { return dir_.filePath(name); }
    QString home() const { return home_; }
    QString install() const { return home_ + QStringLiteral("/pelmora/"); }
    QString applications() const { return home_ + QStringLiteral("/.local/share/applications/"); }

    // A stand-in for the xdg-mime tool, first on PATH, that appends its
    // arguments (one call per line) to the file xdg_mime_record() names.
    // False when it could not be written.
    bool add_recording_xdg_mime()
    {
        return write_script(tool_folder() + QStringLiteral("/xdg-mime"),
                            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(xdg_mime_record()) + "'\n");
    }
    QString xdg_mime_record() const { return dir_.path() + QStringLiteral("/xdg-mime.calls"); }

    // A stand-in for the fc-cache tool, first on PATH, that writes the
    // arguments of its last call, one a line, to the file fc_cache_record()
    // names. False when it could not be written.
    bool add_recording_fc_cache()
    {
        return write_script(tool_folder() + QStringLiteral("/fc-cache"),
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(fc_cache_record()) + "'\n");
    }
    QString fc_cache_record() const { return dir_.path() + QStringLiteral("/fc-cache.calls"); }

    static bool write_file(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }
    static bool write_script(const QString& path, const QByteArray& text)
    {
        return write_file(path, text) && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
    }
    static QByteArray read_file(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The permission bits of a file (-1 when it is missing).
    static int mode(const QString& path)
    {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return -1;
        return static_cast<int>(st.st_mode & 07777);
    }

private:
    void set(const char* name, const QString& value) { env_.push_back(new EnvOverride(name, value.toUtf8())); }
    // The folder of the stand-in tools, put first on PATH once.
    QString tool_folder()
    {
        const QString bin = dir_.path() + QStringLiteral("/bin");
        if (!tools_on_path_) {
            QDir().mkpath(bin);
            set("PATH", bin + QLatin1Char(':') + QString::fromLocal8Bit(qgetenv("PATH")));
            tools_on_path_ = true;
        }
        return bin;
    }

    QTemporaryDir dir_;
    QString home_;
    QVector<EnvOverride*> env_;
    bool tools_on_path_ = false;
};
