// The whole run: list the measurement files, convert each, clean up.
#pragma once

// Converts every listed measurement file of the working directory and
// returns the exit status: the clean-up command's status, or 1 when that
// is 0 but something failed.
int run_batch();
