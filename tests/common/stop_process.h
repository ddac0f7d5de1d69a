#pragma once

#include <QProcess>

// Ends a child process the test started: asked to end first, killed when it
// has not ended within `wait_ms`.
inline void stop_process(QProcess& process, int wait_ms)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(wait_ms)) {
        process.kill();
        process.waitForFinished(wait_ms);
    }
}
