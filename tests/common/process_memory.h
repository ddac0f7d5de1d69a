#pragma once

// This process's memory as Linux reports it, for tests that bound what a step
// costs: read the resident size, reset the peak, run the step, read the peak.

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline qint64 status_kib(const QByteArray& name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Brings the peak (VmHWM) down to the present resident size, so that it shows
// only what follows; writing 5 to clear_refs does that.
inline bool reset_memory_peak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
