// Pressline: the mass-production program.
#include "pressline/app_pressline.h"

int main(int argc, char** argv) {
    TWinAppPressline application;
    return application.run(argc, argv);
}
