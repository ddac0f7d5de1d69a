#pragma once

#include <QtGlobal>

// How far the downloads are, on the progress bar's scale of 0 to the run's
// total. Each file moves through its own share of the total as its reply
// arrives, measured against the size the reply's header announces, so the
// bar moves evenly whatever the files' sizes and compression, and is full
// only once the last file is in.
class DownloadProgress {
public:
    // A file's turn begins; `share` is what it added to the total (a
    // negative share counts as none).
    void start_file(int share);
    // The reply's whole size, header included, once its header is read.
    void announce(qint64 reply_size);
    // Bytes of the reply just received, header included.
    void receive(qint64 bytes);
    // The file's turn is over, whatever became of it: its whole share counts.
    void finish_file();
    // Where the bar stands, never beyond INT_MAX.
    int value() const;

private:
    qint64 done_ = 0;
    qint64 share_ = 0;
    qint64 announced_ = 0; // 0 until the header is read
    qint64 received_ = 0;
};
