/* server/context/context -- data contexts: first-in first-out byte queues that modules spool
 * messages into. Bytes live in memory chunks that grow geometrically up to a
 * maximum; beyond the context's memory limit, or while the bytes resident in the
 * memory of all contexts exceed the process-wide limit, they go to a spill file in
 * the temporary directory, which is deleted again once the queue is empty.
 *
 * Threads: a context is used by one thread at a time (its session's). The process
 * total of resident bytes is an atomic counter; the list of existing spill files
 * (for the shutdown) is guarded by the context mutex, which only the creation and
 * deletion of a spill file take. Nothing logs. */
#ifndef TAVELIN_SERVER_CONTEXT_H
#define TAVELIN_SERVER_CONTEXT_H

#include <stdint.h>

#include "tavelin/service.h"

/* The process-wide limit of the server's start (512 MiB). */
#define CTX_DEFAULT_GLOBAL_LIMIT 536870912ull
/* The first chunk size that replaces a chunk size of 0. */
#define CTX_DEFAULT_CHUNK 4096u

#ifdef __cplusplus
extern "C" {
#endif

/* Server start: creates the context mutex and sets the process-wide limit of bytes
 * resident in memory. 1/0. Contexts can be created only after it. Main thread. */
int ctxInit(uint64_t globalLimit);
/* Server end, after every module is unloaded: deletes the spill files of contexts
 * that were never destroyed and closes the mutex. Main thread. */
void ctxDone(void);
/* Changes the process-wide limit (a configuration is applied). Any thread. */
void ctxSetGlobalLimit(uint64_t globalLimit);
/* Bytes resident in the memory of all contexts (tests, benchmarks). Any thread. */
uint64_t ctxGlobalTotal(void);

/* Service table slots 55 to 65.
 *
 * ctxCreate: a new context, none when the memory runs out or ctxInit was not
 * called. A chunk size of 0 becomes CTX_DEFAULT_CHUNK and the maximum chunk size is
 * raised to the chunk size; each new chunk doubles the size up to the maximum.
 * memLimit bounds the bytes the context keeps in memory before it spills.
 * ctxDestroy: frees a context with its chunks and deletes its spill file; none is
 * accepted.
 *
 * Writing: ctxWritePtr offers writable space and its length (valid until the next
 * ctxWritePtr, ctxCommit or ctxWrite; reading in between leaves it valid), or none with length 0
 * when no space can be made (memory or spill file failure; the queue is then unchanged). ctxCommit
 * adds n bytes of that space to the queue: 1, or 0 when n exceeds the space offered. ctxWrite
 * (length, or -1 for a NUL-terminated text) copies data in: 1, or 0 when space ran
 * out, with the bytes written so far kept.
 *
 * Reading: ctxReadPtr offers the next contiguous run (valid until the next call on
 * the context) and its length, or none with length 0 when the queue is empty or a
 * spill file read failed. A failed read is final: from then on the context offers
 * nothing and every read, write, append and save fails. ctxConsume drops n bytes of
 * that run: 1, or 0 when n exceeds it. ctxRead copies up to n bytes into buffer, or
 * only drops them when buffer is none, and returns the number of bytes moved.
 *
 * ctxSize: bytes queued, 0 for none. ctxAppend moves up to count bytes from source
 * to destination, run by run: 1 when count bytes moved or the source ran empty;
 * 0 when the destination had no space, the source failed, they are the same
 * context or one is none. The source loses exactly the bytes the destination took.
 *
 * ctxSaveFile: creates a new file from the pattern (every "?" in the last path
 * element becomes a random character of 0-9a-z; created exclusively, mode 0600) and
 * writes count bytes of the queue into it (all of them when count is larger than
 * the size, all ones included). The bytes leave the queue only after the file was
 * written, synchronised to the disk and closed; any failure deletes the file and
 * leaves the context as it was: 1/0. */
DataContext* ctxCreate(uint32_t chunkSize, uint32_t maxChunk, uint32_t memLimit);
void ctxDestroy(DataContext* context);
const char* ctxReadPtr(DataContext* context, uint32_t* length);
int ctxConsume(DataContext* context, uint32_t n);
uint32_t ctxRead(DataContext* context, uint32_t n, void* buffer);
char* ctxWritePtr(DataContext* context, uint32_t* length);
int ctxCommit(DataContext* context, uint32_t n);
int ctxWrite(DataContext* context, int length, const void* data);
uint64_t ctxSize(DataContext* context);
int ctxAppend(DataContext* destination, DataContext* source, uint64_t count);
int ctxSaveFile(DataContext* context, uint64_t count, const char* path);

#ifdef __cplusplus
}
#endif

#endif
