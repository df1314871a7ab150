// common/buildinfo -- the version of this build.
#include "common/buildinfo.h"

extern "C" const char* tavelinVersion(void) { return "0.1.0"; }
