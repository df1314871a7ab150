/* webadmin/core/main -- the entry point of tavweb; everything else is in tavweblib. */
#include "webadmin/core/app.h"

int main(int argc, char** argv) { return appMain(argc, argv); }
