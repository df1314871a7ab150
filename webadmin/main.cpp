/* webadmin/main -- the entry point of tavweb; everything else is in tavweblib. */
#include "webadmin/app.h"

int main(int argc, char** argv) { return appMain(argc, argv); }
