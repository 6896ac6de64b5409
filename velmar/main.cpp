// Velmar: the bridge between a handler machine's TCP text commands and Pressline.
#include "velmar/app_velmar.h"
#include "platform/environment_folders.h"

int main(int argc, char** argv) {
    // Before anything reads them: the folder it was started in, not the program folder it moves to.
    if (!platform::anchorEnvironmentFolders("velmar")) return 1;
    TWinAppVelmar application;
    return application.run(argc, argv);
}
