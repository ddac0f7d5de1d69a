#include "app/pelm_run.h"

// Replaced by the settings reading.
void PelmRun::read_settings() {}
