/* header_check.c -- proves that the public module headers compile with a C compiler
 * alone and that a module can describe itself with them; run as a small program. */
#include <stdio.h>
#include <string.h>

#include "tavelin/epquote.h"
#include "tavelin/service.h"

static int onData(NetSession* session, int length, char* data) {
    (void)session;
    (void)length;
    (void)data;
    return 1;
}

static const NetHandler handler = {
    .sessionDataSize = 16,
    .log = {"CHECK", -1},
    .onData = onData,
};

static const ModuleDesc desc = {
    .name = "check",
    .dependencies = "log\0?opt\0",
};

int main(void) {
    ServiceTable table;
    memset(&table, 0, sizeof table);
    unsigned char buffer[64];
    AddrRecord* rec = (AddrRecord*)buffer;
    rec->next = NULL;
    rec->family = TAV_AF_INET;
    if (handler.onData == NULL || strcmp(desc.name, "check") != 0 ||
        (const char*)(void*)&table.saslGet - (const char*)(void*)&table != 109 * 8 ||
        (size_t)((unsigned char*)rec->address - buffer) != 12) {
        fprintf(stderr, "layout check failed\n");
        return 1;
    }
    char quoted[16];
    if (epQuoteArg("it's", quoted, sizeof quoted) != 9 || strcmp(quoted, "'it'\\''s'") != 0 ||
        epQuoteArg("abc", quoted, 3) != 5 || strcmp(quoted, "'a") != 0) {
        fprintf(stderr, "epQuoteArg check failed\n");
        return 1;
    }
    return 0;
}
