/* webadmin/core/app -- the tavweb program: start-up in its fixed order, the main loop
 * with its control requests (stop, re-configure, rotate the log: signals and the
 * named events "\SEM32\tavweb_shutdown|reconfig|rotate"), re-configuration and
 * shut-down; and the page dispatcher's entry.
 *
 * appMain runs on the main thread; appDispatch (webadmin/dispatch) on FastCGI workers. */
#ifndef TAVELIN_WEBADMIN_APP_H
#define TAVELIN_WEBADMIN_APP_H

#include "tavelin/base.h"

struct Request;

/* Facilities of the program's control messages and of pages and rendering. */
extern LogFacility appFacility;     /* "TAVWEB" */
extern LogFacility appPageFacility; /* "TAVWEB.APP" */

/* The whole program: options, -k, start-up, the main loop, shut-down. Returns the
 * exit status: 0 after a normal stop or a delivered -k, 1 after the usage text, a
 * command-line error, a failed start-up or an undelivered -k. */
int appMain(int argc, char** argv);

/* Answers a request that reqRun hands on (GET, HEAD, POST): finds its page by the last
 * part of its path and runs it (webadmin/dispatch, where it lives). Worker thread. */
void appDispatch(Request* request);

#endif
