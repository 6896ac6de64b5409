// Mendline: the recovery program.
#include "mendline/mendline_program.h"
#include "ui/signals_held_at_load.h"

// What run returns becomes the exit status of the process.
int main(int argc, char** argv) {
    mendline::TWinAppMendline application;
    return application.run(argc, argv);
}
