/*
 * Holds the process's one set of links, created on first use.
 */
#include "setup/setup_links.h"

TSetupLinks& setupLinks() {
    static TSetupLinks links;
    return links;
}
