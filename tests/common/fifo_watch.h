#pragma once

// Watches a FIFO for anyone opening it to read. A reader's open would wait
// for a writer for ever; this watch plays that writer as soon as it sees
// one, so a test that catches the program opening the FIFO still ends.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoWatch {
public:
    explicit FifoWatch(const QString& path)
        : path_(QFile::encodeName(path))
        , thread_([this] { watch(); })
    {
    }
    ~FifoWatch()
    {
        stop_ = true;
        thread_.join();
    }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

    // True once someone had the FIFO open for reading.
    bool reader_seen() const { return seen_; }

private:
    static constexpr int kPollMs = 10;

    void watch()
    {
        while (!stop_) {
            // Without a reader this open fails at once (ENXIO); with one it
            // succeeds, and closing again hands the reader an end of file.
            // The path may hold a regular file by then, put in the FIFO's place.
            const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                    seen_ = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    QByteArray path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};
