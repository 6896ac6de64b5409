// Pressline: the mass-production program.
#include "platform/environment_folders.h"
#include "pressline/app_pressline.h"
#include "ui/signals_held_at_load.h"

int main(int argc, char** argv) {
    // Before anything reads them: the folder it was started in, not the program folder it moves to.
    if (!platform::anchorEnvironmentFolders("pressline")) return 1;
    TWinAppPressline application;
    return application.run(argc, argv);
}
