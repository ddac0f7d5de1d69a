#pragma once

#include "app/download_progress.h"
#include "app/font_archive.h"

#include <QMainWindow>

#include <memory>

class PelmRun;
class ReceivedFile;
class QPoint;
class QRect;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// The progress window: status line, progress bar and cancel button. The
// whole update run happens inside its slot check_updates.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    struct Ui {
        QWidget* centralWidget = nullptr;
        QGridLayout* gl = nullptr;
        QLabel* current_file = nullptr;
        QProgressBar* progressBar = nullptr;
        QPushButton* cancelBtn = nullptr;
    };

    std::unique_ptr<Ui> ui;
    PelmRun* run = nullptr;
    // Where the bar stands: each file's reply against its announced length,
    // within the file's share of the range.
    int progress = 0;
    DownloadProgress download_progress;
    bool closed = false;
    bool finished = false;

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void check_updates();
    void show_window();

private:
    void fit_to_texts();
    void show_progress();
    void finish_run(bool update_complete);
    void download_files();
    // What the fonts step made of the entry "fonts.zip".
    struct FontsStep {
        FontArchive::Outcome outcome = FontArchive::Outcome::Refused;
        // The archive that arrived counts as fetched.
        bool fetched = false;
    };
    // Unpacks the fonts archive that arrived (`received`, when it came
    // whole and right) while it waits beside its place, else the one
    // installed at `installed`, and keeps it only where unpacking it again
    // could not go otherwise. Nothing is reported yet.
    FontsStep unpack_fonts(ReceivedFile* received, const QString& installed);
    // Logs a failed unpack, or has the font cache refreshed.
    void report_fonts(FontArchive::Outcome outcome);
    // The fonts step for the archive in place: unpacked, reported.
    void extract_fonts(const QString& archive_path);

    // check_updates is running (its requests serve the event loop).
    bool in_run = false;

    friend class MainWindowTest;
    friend class UpdateRunTest;
    friend class FontsTest;
};

// Where a window's frame goes to be centred on `area` (integer halves,
// truncated as QRect's centre does).
QPoint centred_top_left(const QRect& frame, const QRect& area);
