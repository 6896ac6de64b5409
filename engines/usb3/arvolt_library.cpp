// libArvolt.so: the engine module linked whole; its exports are declared in card_exports.h and
// are the only symbols the library shows.
#include "engines/usb3/card_exports.h"
