// webadmin/tvp/detail -- bounded writers of the detail text of a failed TVP connection.
// No state, no locks.
#include "webadmin/tvp/detail.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

namespace {

// Bytes that can still take text (the terminator excluded).
size_t freeBytes(size_t size, char* detail, size_t* length) {
    *length = strnlen(detail, size);
    if (*length >= size) { // not terminated: make it so, at the last byte
        detail[size - 1] = '\0';
        *length = size - 1;
    }
    return size - 1 - *length;
}

} // namespace

void detailClear(size_t size, char* detail) {
    if (detail != nullptr && size > 0) detail[0] = '\0';
}

void detailAppend(size_t size, char* detail, const char* format, ...) {
    if (detail == nullptr || size == 0) return;
    size_t length = 0;
    size_t room = freeBytes(size, detail, &length);
    if (room == 0) return;
    va_list args;
    va_start(args, format);
    // vsnprintf cuts at room + 1 bytes, terminator included: exactly the free space.
    vsnprintf(detail + length, room + 1, format, args);
    va_end(args);
}

void detailNewLine(size_t size, char* detail) {
    if (detail == nullptr || size == 0) return;
    size_t length = 0;
    size_t room = freeBytes(size, detail, &length);
    if (length > 0 && room >= 2) detailAppend(size, detail, "\r\n");
}

void detailSslErrors(size_t size, char* detail) {
    if (detail == nullptr || size == 0) {
        ERR_clear_error();
        return;
    }
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        size_t length = 0;
        size_t room = freeBytes(size, detail, &length);
        if (room <= 7) continue; // drain the queue, nothing more fits
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        size_t n = strlen(text);
        while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                         text[n - 1] == '\n'))
            --n;
        detailAppend(size, detail, "%sSSL: %.*s", length > 0 ? "\r\n" : "", static_cast<int>(n),
                     text);
    }
    ERR_clear_error();
}
