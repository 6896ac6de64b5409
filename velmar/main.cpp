// Velmar: the bridge between a handler machine's TCP text commands and Pressline.
#include "velmar/app_velmar.h"

int main(int argc, char** argv) {
    TWinAppVelmar application;
    return application.run(argc, argv);
}
