/* migrate/main -- entry point of tavmigr, the Weasel migration utility. */
#include "migrate/migrate.h"

int main(int argc, char** argv) { return migrMain(argc, argv); }
