// Pressline: the mass-production program.
#include "pressline/app_pressline.h"
#include "ui/signals_held_at_load.h"

int main(int argc, char** argv) {
    TWinAppPressline application;
    return application.run(argc, argv);
}
