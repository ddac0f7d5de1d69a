/*
 * Keeps the progress bar's position: start_file, announce, receive and finish_file run in turn for
 * each file, and value() adds the finished files' shares to the current file's share, scaled by
 * received over announced bytes.
 */
#include "app/download_progress.h"

#include <algorithm>
#include <climits>

void DownloadProgress::start_file(int share)
{
    share_ = std::max(share, 0);
    announced_ = 0;
    received_ = 0;
}

void DownloadProgress::announce(qint64 reply_size)
{
    announced_ = std::max<qint64>(reply_size, 0);
}

void DownloadProgress::receive(qint64 bytes)
{
    if (bytes > 0)
        received_ += std::min(bytes, LLONG_MAX - received_);
}

void DownloadProgress::finish_file()
{
    done_ += share_;
    share_ = 0;
    announced_ = 0;
    received_ = 0;
}

int DownloadProgress::value() const
{
    qint64 part = 0;
    // Until the header is read, the current file adds nothing; for example, share 500 with 250 of
    // 1000 bytes received gives a part of 125.
    if (announced_ > 0) {
        // In floating point: share times a reply size can pass 64 bits.
        part = received_ >= announced_
            ? share_
            : static_cast<qint64>(static_cast<double>(share_) * static_cast<double>(received_)
                                  / static_cast<double>(announced_));
    }
    return static_cast<int>(std::min<qint64>(done_ + part, INT_MAX));
}
