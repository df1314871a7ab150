/* svccheck.c -- a test module that calls the working service slots from C with
 * hand-made expectations, so the argument orders of the table are proven from the
 * module side. On apply it logs "svccheck: FAIL <what>" for every mismatch and
 * then "svccheck: <n> checks, <m> failed" on facility "TESTMOD".
 *
 * Its section "module-svccheck" must hold: <word>two</word>, <period>2m</period>,
 * <size>3k</size>, <list>a b</list><list>c</list>, <acl><addr type="permit">
 * 10.0.0.0/8</addr></acl>, and an attribute flag="yes" on the section itself. */
#include <stdio.h>
#include <string.h>

#include "tavelin/service.h"

/* Runs groups of service calls whose results are known beforehand and counts the mismatches.
   _modInit stores the table that the helpers call through, so none of them may run before it.
   readConfig resets the two counters and checks the configuration readers; applyConfig adds the
   other groups to the same counters and logs the total. A mismatch is logged by check and the run
   goes on, so one failure does not hide later ones. */
static const ServiceTable* services;
static const LogFacility facility = {"TESTMOD", -1};
static int checks;
static int failures;

static void say(const char* text) {
    char line[256];
    snprintf(line, sizeof line, "svccheck: %s", text);
    services->logText(&facility, 1, line);
}

static void check(int ok, const char* what) {
    checks++;
    if (!ok) {
        char line[200];
        failures++;
        snprintf(line, sizeof line, "FAIL %s", what);
        say(line);
    }
}

/* The item is judged by its length and first character, without relying on a NUL. Counting only a,
   b and c makes a wrong split show up as a wrong total. */
static int countItem(int length, const char* item, void* user) {
    int* n = user;
    *n += length == 1 && (item[0] == 'a' || item[0] == 'b' || item[0] == 'c');
    return 1;
}

/* A walk that ignored KV_STOP would leave 3 in the counter for the three-entry list of checkLists,
   not 2. */
static int stopAtSecond(int nameLength, const char* name, const char* value, void* user) {
    int* seen = user;
    (void)nameLength;
    (void)name;
    (void)value;
    return ++*seen == 2 ? KV_STOP : 0;
}

static void checkConfigReaders(CfgNode section) {
    int index = -1;
    check(services->cfgWord(services->cfgChild(section, "word"), -1, "one two three", &index) &&
              index == 1,
          "cfgWord gives the index of 'two'");
    uint32_t seconds = 0;
    check(services->cfgPeriod(services->cfgChild(section, "period"), 1, 3600, &seconds) &&
              seconds == 120,
          "cfgPeriod reads 2m as 120 s");
    uint64_t bytes = 0;
    check(services->cfgSize(services->cfgChild(section, "size"), 0, 1u << 20, &bytes) &&
              bytes == 3072,
          "cfgSize reads 3k as 3072");
    check(services->cfgCount(section, "LIST") == 2, "cfgCount ignores case");
    int items = 0;
    check(services->cfgList(section, "list", " ", countItem, &items) && items == 3,
          "cfgList walks three items");
    char* block = services->cfgMultiString(section, "list", " ");
    /* Each item ends with a NUL and one more closes the block: 3 * 2 + 1 = 7 bytes. strcmp would
       stop after the first item, hence memcmp. */
    check(block != NULL && memcmp(block, "a\0b\0c\0\0", 7) == 0, "cfgMultiString block");
    services->memFree(block);
    check(services->cfgAttrSwitch(section, "flag") == 1, "cfgAttrSwitch");
    const char* flag = services->cfgAttr(section, "flag");
    check(flag != NULL && strcmp(flag, "yes") == 0, "cfgAttr");
    CfgNode second = services->cfgNext(services->cfgChild(section, "list"), "list");
    const char* text = second != NULL ? services->cfgText(second) : NULL;
    check(text != NULL && strcmp(text, "c") == 0, "cfgNext and cfgText");

    IpMap map;
    services->ipMapInit(&map, ACL_PERMIT, ACL_DENY);
    const unsigned char inside[4] = {10, 1, 2, 3};
    const unsigned char outside[4] = {192, 0, 2, 1};
    check(services->aclRead(services->cfgChild(section, "acl"), &map) == 1 && map.count == 1,
          "aclRead reads one range");
    /* A /8 is decided by the first octet: 10 lies in the range just read, 192 does not and gets
       the deny. */
    check(services->ipMapLookup(&map, TAV_AF_INET, inside) == ACL_PERMIT, "ipMapLookup inside");
    check(services->ipMapLookup(&map, TAV_AF_INET, outside) == ACL_DENY, "ipMapLookup outside");
    services->ipMapFree(&map);
}

static void checkLists(void) {
    KvList* list = services->kvCreate();
    check(list != NULL, "kvCreate");
    if (list == NULL) return;
    /* The quotes keep the semicolon in x;y from splitting the entry, and c counts although it has
       no equals sign, so three entries result. */
    check(services->kvParse(list, 0, "a=1; B = \"x;y\" ;c", '=', ';', "\"\"\\") == 1, "kvParse");
    check(services->kvCount(list) == 3, "kvCount after kvParse");
    const char* b = services->kvGet(list, "b");
    check(b != NULL && strcmp(b, "x;y") == 0, "kvGet of a quoted value");
    check(services->kvSet(list, KV_APPEND_VALUE, 1, "A", -1, "2") == 1, "kvSet append");
    const char* a = services->kvGet(list, "a");
    check(a != NULL && strcmp(a, "12") == 0, "kvSet appended the value");
    int seen = 0;
    check(services->kvForEach(list, stopAtSecond, &seen) == 0 && seen == 2, "kvForEach stop");
    check(services->kvRemove(list, -1, "C") == 1 && services->kvCount(list) == 2, "kvRemove");
    services->kvFree(list);
}

static void checkText(void) {
    int length = 0;
    uint16_t* wide = services->utf8ToUtf16(-1, "a\xc3\xa9", &length);
    check(wide != NULL && length == 2 && wide[0] == 'a' && wide[1] == 0xe9, "utf8ToUtf16");
    /* length is passed by value as 2 units before the call stores 3 bytes in it, so one variable
       can be both input and output. */
    char* back = wide != NULL ? services->utf16ToUtf8(length, wide, &length) : NULL;
    check(back != NULL && length == 3 && strcmp(back, "a\xc3\xa9") == 0, "utf16ToUtf8");
    services->memFree(wide);
    services->memFree(back);
    /* The literal is split because a hex escape takes in all hex digits that follow, including the
       e. The sharp s becomes SS, so 6 letters turn into 7. */
    char* upper = services->utf8Upper(-1,
                                      "stra\xc3\x9f"
                                      "e",
                                      &length);
    check(upper != NULL && strcmp(upper, "STRASSE") == 0, "utf8Upper");
    services->memFree(upper);
    char* lower = services->utf8Lower(3, "ABCD", &length);
    check(lower != NULL && length == 3 && strcmp(lower, "abc") == 0, "utf8Lower");
    services->memFree(lower);
    const char* start = services->utf8Trim(-1, " \t mid \n", &length);
    check(length == 3 && strncmp(start, "mid", 3) == 0, "utf8Trim");
    char* copy = services->strDupNonEmpty("copy");
    check(copy != NULL && strcmp(copy, "copy") == 0, "strDupNonEmpty");
    services->memFree(copy);
    check(services->strDupNonEmpty("") == NULL, "strDupNonEmpty of an empty text");
}

static void checkCrypto(void) {
    unsigned char digest[49];
    /* SHA-256 of "secretabc", written down by hand from sha256sum. */
    static const unsigned char want[32] = {0xf6, 0xba, 0x18, 0x52, 0x3c, 0x69, 0x42, 0xba,
                                           0x1e, 0x1b, 0x54, 0xf8, 0x25, 0x65, 0x27, 0xab,
                                           0x1b, 0x8d, 0xb9, 0x44, 0x96, 0xcf, 0x6f, 0x4a,
                                           0x2b, 0x6d, 0xb9, 0x69, 0x5c, 0x0f, 0xc6, 0xf9};
    int n = services->pwdDigest(-1, "secret", 3, "abc", digest);
    /* The result is the salt with its NUL, 3 + 1 bytes, then the 32-byte SHA-256 of password and
       salt: 36 in all. Testing the length first keeps memcmp off bytes that were not filled. */
    check(n == 36 && memcmp(digest, "abc\0", 4) == 0, "pwdDigest salt and length");
    check(n == 36 && memcmp(digest + 4, want, 32) == 0, "pwdDigest digest");

    unsigned char key[32], iv[16], sealed[64];
    char opened[64];
    check(services->rndBytes(32, key) == 1 && services->rndBytes(16, iv) == 1, "rndBytes");
    int sealedLength = services->secretEncrypt(-1, "my secret", key, iv, sealed);
    /* Key and IV are random, so the sealed bytes cannot be compared with fixed ones; only the
       length, in whole blocks of 16, can. */
    check(sealedLength > 0 && sealedLength % 16 == 0, "secretEncrypt");
    int openedLength = services->secretDecrypt(sealedLength, sealed, key, iv, opened);
    /* The text has 9 characters, so a length above 9 means its NUL was decrypted too. */
    check(openedLength > 9 && strcmp(opened, "my secret") == 0, "secretDecrypt");
}

static void checkLogTail(void) {
    say("tail mark 1");
    say("tail mark 2");
    LogTailEntry* newest = services->logTailLock();
    /* The null tests must precede the comparisons that follow the links. The serials are adjacent
       only if nothing else logs between the two say calls. */
    int ok = newest != NULL && newest->older != NULL &&
             strstr(newest->text, "svccheck: tail mark 2") != NULL &&
             strstr(newest->older->text, "svccheck: tail mark 1") != NULL &&
             newest->older->serial + 1 == newest->serial &&
             newest->length == strlen(newest->text) && newest->older->newer == newest;
    services->logTailUnlock();
    /* Checked after the unlock, because a failing check logs a line itself and would change the
       list being held. */
    check(ok, "log tail holds the newest lines, newest first");
}

/* The section lives only while the configuration is read: its readers are checked
 * here, everything else on apply. */
static int readConfig(CfgNode section, void** value) {
    /* Figures of an earlier read must not enter the total. applyConfig does not reset them, or the
       reader checks would be lost. */
    checks = failures = 0;
    check(section != NULL, "the section was found");
    if (section != NULL) checkConfigReaders(section);
    *value = NULL;
    /* Succeeds even after mismatches, so that applyConfig can still report them. */
    return 1;
}

static int applyConfig(void* value) {
    char line[64];
    (void)value;
    check(services->modFindInterface("SVCCHECK") == &checks, "modFindInterface");
    checkLists();
    checkText();
    checkCrypto();
    checkLogTail();
    snprintf(line, sizeof line, "%d checks, %d failed", checks, failures);
    say(line);
    return 1;
}

static const ModuleDesc desc = {
    .name = "svccheck",
    .readConfig = readConfig,
    .applyConfig = applyConfig,
    .interface = &checks,
};

const ModuleDesc* _modInit(const ServiceTable* table) {
    services = table;
    return &desc;
}
