// Checkline: the quality-check program.
#include "checkline/checkline_program.h"
#include "ui/signals_held_at_load.h"
#include "platform/environment_folders.h"

int main(int argc, char** argv) {
    // Before anything reads them: the folder it was started in, not the program folder it moves to.
    if (!platform::anchorEnvironmentFolders("checkline")) return 1;
    TWinAppCheckline application;
    return application.run(argc, argv);
}
