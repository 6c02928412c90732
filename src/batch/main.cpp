#include "batch_run.h"

// Arguments are ignored: everything the program does is fixed.
int main(int, char**)
{
    return run_batch();
}
