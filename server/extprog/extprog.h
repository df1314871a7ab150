/* server/extprog/extprog -- the external program runner: starts a command line through the
 * command interpreter (COMSPEC when set, else /bin/sh, with the switch -c) with two
 * pipes, its standard input and output, and hands modules a handle for reading,
 * writing and ending it.
 *
 * Every child is reaped as soon as it ends, by the runner's own thread, also when
 * its module never closes the handle; a reaped child is never signalled. A child
 * starts in a process group of its own, with default signal dispositions, an empty
 * signal mask and no descriptor from 3 up. Reads and writes wait at most the wait
 * limit (a setting, 5 minutes by default).
 *
 * Locks: the runner mutex guards the list of children and their reaped and closed
 * state; it is taken by starts, closes, the reaper and the end test of a child
 * without a process descriptor, never while calling a module or waiting on a pipe.
 * Reads and writes of one handle take no lock. */
#ifndef TAVELIN_SERVER_EXTPROG_H
#define TAVELIN_SERVER_EXTPROG_H

#include <stdint.h>

#include "tavelin/service.h"

/* The wait limit of reads and writes at the server's start (5 minutes). */
#define EP_DEFAULT_WAIT_LIMIT 300000u

#ifdef __cplusplus
extern "C" {
#endif

/* Server start: creates the runner mutex and starts the reaper thread. 1/0. The
 * services below fail (none, -1) before it. Main thread. */
int epInit(void);
/* Server end, after every module is unloaded: interrupts every child still running
 * (its process group), kills what is left after 2 s, reaps them, closes the handles
 * modules never closed and stops the reaper. Main thread. */
void epDone(void);
/* How long epRead and epWrite wait for the pipe, in ms (a configuration is
 * applied). Any thread. */
void epSetWaitLimit(uint32_t millis);
/* After epClose interrupted a child: how long it has before the group gets SIGTERM,
 * and as long again before SIGKILL (default 5000 ms; tests shorten it). Any thread. */
void epSetGracePeriod(uint32_t millis);

/* Service table slots 94 to 100. Any thread may call them; one handle is used by
 * one thread at a time, except that one thread may read while another writes.
 *
 * epRun: arguments (an array ended by none; none or empty: an empty command line)
 * are joined by single spaces into one command line, as given: the interpreter sees
 * shell syntax in them. environment: texts NAME=value ended by none, or none for
 * the server's environment. The new handle, freed by epClose; none when a pipe or
 * the memory could not be had, or the interpreter did not start ("Failed to run %s
 * %s" at level 2 on "MAIN.EP").
 *
 * epClose: interrupts the child's process group with SIGINT when it still runs,
 * closes both pipes and frees the handle; a child that goes on running gets SIGTERM
 * after the grace period and SIGKILL after another. None does nothing.
 *
 * epPid: the child's process id into *pid; 1, or 0 for none (*pid untouched).
 *
 * epRead: reads up to size bytes of the child's output into buffer: the count
 * (> 0); 0 when nothing was read and the child runs on (its output is closed, or
 * nothing came within the wait limit); -1 when nothing was read and the child has
 * ended, on an error, or for none. After the end of the output it waits up to
 * 100 ms for the child to end, so that a loop never spins.
 *
 * epWrite: writes size bytes of data to the child's input: the count written,
 * -1 on an error before any byte went (the child closed its input: EPIPE), when
 * the pipe stayed full for the wait limit, or for none.
 *
 * epAddArg: appends a copy of text to the list (the array grows by 16 and always
 * ends with none); 1, or 0 for none or when memory runs out (the list unchanged).
 * epFreeArgs: frees the texts and the array; the fields keep their values. */
ExtProg* epRun(char* const* arguments, char* const* environment);
void epClose(ExtProg* program);
int epPid(ExtProg* program, uint32_t* pid);
int epRead(ExtProg* program, int size, void* buffer);
int epWrite(ExtProg* program, int size, const void* data);
void epFreeArgs(ArgList* list);
int epAddArg(ArgList* list, const char* text);

#ifdef __cplusplus
}
#endif

#endif
