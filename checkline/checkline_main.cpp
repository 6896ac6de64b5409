// Checkline: the quality-check program.
#include "checkline/checkline_program.h"

int main(int argc, char** argv) {
    TWinAppCheckline application;
    return application.run(argc, argv);
}
