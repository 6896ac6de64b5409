// Checkline: the quality-check program.
#include "checkline/checkline_program.h"
#include "ui/signals_held_at_load.h"

int main(int argc, char** argv) {
    TWinAppCheckline application;
    return application.run(argc, argv);
}
