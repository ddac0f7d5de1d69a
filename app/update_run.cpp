#include "app/main_window.h"

// Replaced by the update run.
void MainWindow::check_updates() { finish_run(true); }
