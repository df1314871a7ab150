/* webadmin/fcgi/form -- request bodies of forms: URL-encoded and multipart bodies spooled
 * into a temporary file as they are read (never held in memory as a whole), the
 * variables found in them, and the readers that take a value back by its position.
 *
 * A FormStore belongs to the request (and worker thread) that made it; no lock. */
#ifndef TAVELIN_WEBADMIN_FORM_H
#define TAVELIN_WEBADMIN_FORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"

/* Fixed values. */
constexpr uint64_t kFormBodyMax = uint64_t(1) << 30; /* bodies above this are not spooled */
constexpr size_t kFormReadChunk = 32768;
constexpr size_t kFormVarsMax = 2000;
constexpr size_t kFormNameMax = 1024;
constexpr size_t kFormFileNameMax = 2048;
constexpr size_t kFormContentTypeMax = 48;

/* One form variable: where its value lies in the spool file. */
struct FormVar {
    uint64_t offset = 0;
    uint64_t length = 0;                    /* stored bytes (still encoded when the store is) */
    std::optional<std::string> fileName;    /* multipart "filename", up to 2048 bytes */
    std::optional<std::string> contentType; /* multipart "Content-Type", up to 48 bytes */
    std::string name;                       /* up to 1024 bytes; empty when none was named */
};

/* The spool file and the variables of one body. */
struct FormStore {
    int fd = -1;      /* the spool file, already removed from its directory */
    std::string path; /* the name it had */
    std::vector<FormVar> vars;
    bool encoded = false;   /* values are stored URL-encoded and decoded when read */
    bool truncated = false; /* more than kFormVarsMax variables came; the rest were dropped */

    /* Write buffer of the spool file and the file's logical size. */
    std::string pending;
    uint64_t size = 0;

    FormStore() = default;
    ~FormStore();
    FormStore(const FormStore&) = delete;
    FormStore& operator=(const FormStore&) = delete;
};

/* Reads the next piece of the body: bytes read, 0 at its end, -1 on failure (as
 * fcgiReadStdin). */
typedef int (*FormReadFn)(void* user, void* buffer, size_t length);

/* Creates the spool file "<tempDir>/????????" and removes its name at once (the
 * descriptor keeps it). 1/0 with errno. */
int formOpen(FormStore* store);

/* Spools a URL-encoded body of at most limit bytes: names are decoded, values kept
 * encoded. Stops after kFormVarsMax variables. 1, or 0 on a read or write failure. */
int formSpoolUrlEncoded(FormStore* store, FormReadFn read, void* user, uint64_t limit);

/* Spools a multipart/form-data body of at most limit bytes with the boundary (1 to
 * 70 bytes). Each part whose headers ended becomes a variable (name and filename of
 * Content-Disposition, Content-Type); a part the body ends in before its closing
 * delimiter is dropped. Stops after kFormVarsMax variables. 1, or 0 on a read or
 * write failure or a bad boundary. */
int formSpoolMultipart(FormStore* store, FormReadFn read, void* user, uint64_t limit,
                       std::string_view boundary);

/* Form decoding that never fails: "+" is a blank, "%XX" a byte, and a "%" that does
 * not start a complete escape is kept as it stands. Appends to out; 1/0 (memory). */
int formDecodeLenient(std::string_view text, std::string* out);

/* The first variable named exactly name after the given one (none: from the start);
 * none when there is no further one. */
const FormVar* reqFindVar(const FormStore* store, const FormVar* after, const char* name);
/* The stored length of the value. */
uint64_t reqVarLength(const FormVar* var);
/* Reads the value (decoded when the store is encoded), at most limit bytes of it,
 * into out (replacing what it held) and terminates it: 0 complete, 1 read error, 2
 * bad arguments, 3 cut at the limit. */
int reqReadVar(const FormStore* store, const FormVar* var, size_t limit, StrBuf* out);
/* The value as a new NUL-terminated text (malloc; also when cut at the limit), none
 * on a read error. */
char* reqGetVar(const FormStore* store, const FormVar* var, size_t limit);
/* Reads at most size bytes of the value into buffer and terminates it when room is
 * left; the length read, 0 on a failure. */
size_t reqGetVarBuf(const FormStore* store, const FormVar* var, size_t size, char* buffer);

#endif
