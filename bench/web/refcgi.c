/* bench/web/refcgi -- the reference FastCGI responder: a minimal threaded program on
 * libfcgi (the usual pattern: one listening socket, worker threads that take turns in
 * FCGX_Accept_r under a mutex) answering every request with the same bytes as
 * tavweb's "404 Not found" text page (a page that does not exist). With "upload" as the second argument it reads
 * the whole request body and writes it to a file in $TMP first (the plain spooler);
 * with "reply FILE" it answers with the bytes of FILE instead (a whole CGI response,
 * header lines included: the same bytes as a page of tavweb, for bench/pages).
 *
 * The threads call FCGX_Accept_r without the usual accept mutex: on Linux concurrent
 * accepts on one socket are safe, and with the mutex a thread whose connection is
 * kept open (FCGI_KEEP_CONN) would wait for it behind a thread blocked in accept.
 *
 *   refcgi ADDRESS [upload | reply FILE]   ADDRESS ":port" (TCP on every address) or a socket path
 */
#include <fcgiapp.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WORKERS 64

static const char notFound[] =
    "Status: 404 Not found\r\nContent-Type: text/plain\r\n"
    "Content-Length: 66\r\n\r\nTavelin management application:\r\nThe requested page does not exist";
static const char* reply = notFound;
static size_t replyLength = sizeof notFound - 1;
static int listenSocket;
static int upload;

static void spool(FCGX_Request* request) {
    const char* dir = getenv("TMP") ? getenv("TMP") : "/tmp";
    char path[4096];
    snprintf(path, sizeof path, "%s/refcgi-XXXXXX", dir);
    int fd = mkstemp(path);
    if (fd < 0) return;
    unlink(path);
    static __thread char buffer[32768];
    int n;
    while ((n = FCGX_GetStr(buffer, sizeof buffer, request->in)) > 0)
        if (write(fd, buffer, (size_t)n) != n) break;
    close(fd);
}

static void* worker(void* unused) {
    (void)unused;
    FCGX_Request request;
    FCGX_InitRequest(&request, listenSocket, 0);
    for (;;) {
        if (FCGX_Accept_r(&request) < 0) break;
        if (upload) spool(&request);
        FCGX_PutStr(reply, (int)replyLength, request.out);
        FCGX_Finish_r(&request);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: refcgi ADDRESS [upload | reply FILE]\n");
        return 2;
    }
    upload = argc > 2 && strcmp(argv[2], "upload") == 0;
    if (argc > 3 && strcmp(argv[2], "reply") == 0) {
        FILE* f = fopen(argv[3], "rb");
        static char bytes[1 << 20];
        if (f == NULL || (replyLength = fread(bytes, 1, sizeof bytes, f)) == 0) {
            fprintf(stderr, "refcgi: cannot read %s\n", argv[3]);
            return 1;
        }
        fclose(f);
        reply = bytes;
    }
    if (FCGX_Init() != 0) return 1;
    /* libfcgi waits for the next accept before it acts on SIGTERM; a benchmark wants
     * its reference gone at once. */
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    listenSocket = FCGX_OpenSocket(argv[1], 1024);
    if (listenSocket < 0) {
        fprintf(stderr, "refcgi: cannot listen on %s\n", argv[1]);
        return 1;
    }
    printf("refcgi listening on %s\n", argv[1]);
    fflush(stdout);
    pthread_t threads[WORKERS];
    for (int i = 0; i < WORKERS; i++)
        pthread_create(&threads[i], NULL, worker, NULL);
    for (int i = 0; i < WORKERS; i++)
        pthread_join(threads[i], NULL);
    return 0;
}
