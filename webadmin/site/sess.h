/* webadmin/site/sess -- web sessions: the store of sessions named by the SESSID cookie,
 * each with a few named values kept in a file of its own and, while its user is
 * logged on, the authenticated TVP connection that later requests reuse; the file
 * codec; and the idle pass that drops sessions whose connection died and removes
 * files that aged out.
 *
 * One mutex guards the list, the index, every session's fields and values and the
 * files; a condition variable on it wakes requests that wait for a busy session. A
 * session is used by one request at a time: sessOpen hands it out, sessRelease takes it
 * back. Between those two calls the holder reads and changes it without the lock's
 * help: sessId, sessTvp and sessGetStr read it directly, the setters take the lock.
 * sessStart, sessStop and sessIdle run on the main thread (sessIdle through the FastCGI
 * server's idle hook); everything else on request threads. No other lock is taken
 * while the store's is held, and nothing logs under it. */
#ifndef TAVELIN_WEBADMIN_SESS_H
#define TAVELIN_WEBADMIN_SESS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webadmin/tvp/tvp.h"

struct Request;
struct Session;

/* Fixed values. */
constexpr size_t kSessIdLength = 24;
constexpr size_t kSessNameMax = 32;
constexpr size_t kSessTextMax = 65535;
constexpr size_t kSessValuesMax = 255;
constexpr uint32_t kSessWaitStep = 500;     /* ms between looks at a busy session */
constexpr uint32_t kSessWaitMax = 30000;    /* ms a request waits for a busy session */
constexpr unsigned kSessIdleChecks = 33;    /* connections looked at per idle pass */
constexpr unsigned kSessScanPeriod = 300;   /* s between scans of the directory */
constexpr unsigned kSessFileAge = 15724800; /* s (182 days) a file is kept unused */

/* Results of sessOpen besides the session. */
enum { SESS_FOUND = 0, SESS_NONE = 1, SESS_BUSY = 2 };

/* Starts the store: the directory "<tempDir>/tavweb" (made 0700 on first use). 1/0.
 * Main thread, before the FastCGI server starts. */
int sessStart(void);
/* Drops every session from memory (closing their TVP connections; files stay). Main
 * thread, after the FastCGI server stopped. Safe when the store never started. */
void sessStop(void);

/* Opens the session of the request's SESSID cookie, which counts only when it is
 * exactly 24 characters of 0-9 and a-z; any other cookie counts as none.
 * Without conn: the session in memory or read from its file, or none (no cookie, no
 * such session). A session whose TVP connection failed comes without it (the
 * connection is closed).
 * With conn (a logon): a session the cookie names is destroyed (memory and file), and
 * a new one is made under a fresh identifier for conn, with a Set-Cookie for SESSID
 * (HttpOnly, SameSite=Lax, Secure over HTTPS); the session then owns conn, also when
 * none is returned (conn is then closed).
 * A session another request uses is waited for, at most kSessWaitMax, or until the
 * server stops; then none, with *result SESS_BUSY. *result (may be none) tells
 * SESS_FOUND, SESS_NONE or SESS_BUSY. Request thread; the caller gives the session
 * back with sessRelease. */
Session* sessOpen(Request* request, TvpConn* conn, int* result = nullptr);
/* Gives the session back (none is allowed): a destroyed one goes with its file; a
 * changed one is saved (temporary file and rename, mode 0600); one without a TVP
 * connection leaves memory (its file stays). Wakes a request that waits for it. */
void sessRelease(Session* session);
/* Marks the session destroyed (it goes, with its file and connection, when it is
 * released) and asks the browser to delete the SESSID cookie (Max-Age=0, the same
 * attributes as when it was set). */
void sessDestroy(Session* session, Request* request);

/* The identifier; the session's TVP connection or none. Holder only; no lock. */
const char* sessId(const Session* session);
TvpConn* sessTvp(const Session* session);

/* Values. Names are 1 to 32 bytes (compared exactly); a session holds at most 255
 * values; texts are at most 65535 bytes. The setters return 1/0: 0 for a bad name, a
 * text over the limit, a 256th value, or no memory; the session is unchanged then. */
int sessSetStr(Session* session, const char* name, int length, const char* text); /* none deletes */
int sessSetInt(Session* session, const char* name, uint32_t number);
int sessDelete(Session* session, const char* name); /* 1 when there was one */
/* The text inside the session (valid while the holder has it and does not change the
 * value), none for a missing or a number value. No lock. */
const char* sessGetStr(Session* session, const char* name);
/* A new malloc copy of a text value, or none. */
char* sessDupStr(Session* session, const char* name);
/* A number value as it is; a text value read as an unsigned decimal (empty: 0). 1 with
 * *out, 0 when missing or not a number. */
int sessGetInt(Session* session, const char* name, uint32_t* out);

/* The idle pass (FastCGI server idle hook, main thread): looks at up to 33 unused
 * sessions with a connection, continuing where the last pass stopped, and drops those
 * whose connection the server closed or failed (their files stay); at most every
 * 300 s removes the session files not used for 182 days whose session is not in
 * memory. */
void sessIdle(void);

/* ---- The file codec and identifiers (for tests and the fuzz target) ---- */

/* One value as the file holds it. */
struct SessValue {
    std::string name;
    bool isText = false;
    uint32_t number = 0;
    std::string text;
};

/* The file format (little-endian): count (4 bytes, 0 to 255), then per value its type
 * (4 bytes: bit 16 set for a text, whose length is in bits 0-15; clear for a number,
 * length 4), the name's length (4 bytes, 0 to 32), the name, and the text or the
 * 4-byte number. */
std::string sessEncode(const std::vector<SessValue>& values);
/* The values of a file's bytes; a file that does not read whole (a missing or zero
 * count, a count over 255, a short or bad field) gives none at all. */
std::vector<SessValue> sessDecode(std::string_view bytes);
/* Whether a cookie value has the shape of an identifier: 24 characters of 0-9, a-z. */
bool sessIdValid(std::string_view id);
/* A fresh identifier from the strong random source (rejection sampling, so every
 * character is equally likely); empty when the source fails. */
std::string sessNewId(void);
/* Test seam: the directory in use ("" before sessStart). */
std::string sessDirectory(void);
/* Test seam: the number of sessions in memory. */
size_t sessCount(void);
/* Test seams: how long sessOpen waits for a busy session (0 restores kSessWaitMax),
 * and the clock of the idle pass's directory scan (none restores time()). */
void sessSetWaitLimit(uint32_t milliseconds);
void sessSetClock(time_t (*clock)(void));

#endif
