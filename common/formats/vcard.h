/* common/formats/vcard -- the vCard model shared by tavweb's card pages and the server's
 * management module: a card in memory made of content lines, a streaming reader that
 * unfolds and splits lines, a writer of vCard 4.0 text that folds lines at 75 bytes,
 * and the helpers that escape, unescape, look up and build values.
 *
 * A VCard is owned by its caller (usually a zero-initialised local) and freed with
 * vcFree; every text inside it is a malloc block the card owns. Nothing here locks,
 * logs or keeps state between calls: a card is used by one thread at a time, and all
 * functions may run on any thread. Results are codes or none; nothing throws. */
#ifndef TAVELIN_COMMON_VCARD_H
#define TAVELIN_COMMON_VCARD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vcParse, vcWrite and vcSetParam. */
#define VC_OK 0
#define VC_E_IO 1     /* the read or write callback failed */
#define VC_E_NOMEM 2  /* out of memory */
#define VC_E_SYNTAX 3 /* a line that is no content line, or a card beyond the limits */

/* Limits of what the reader takes: a logical (unfolded) line longer than this, or a
 * card with more properties, is a syntax error. */
#define VC_LINE_MAX 65536
#define VC_PROPS_MAX 1000
/* Components vcValues hands out at most. */
#define VC_VALUES_MAX 8

typedef struct VCardParam {
    char* name; /* as read (trimmed) */
    char* value;
} VCardParam;

/* One content line. */
typedef struct VCardProp {
    char* group;        /* the part before a "." in front of the name, or none */
    char* name;         /* upper case */
    VCardParam* params; /* each name at most once (compared without case), in order */
    int paramCount;
    char* value; /* the raw value as it stands in the line (escapes kept); none when empty */
} VCardProp;

/* A card: its properties in reading or adding order. BEGIN, END and VERSION lines are
 * never stored (the reader drops them, the writer adds them). Zero-initialised is an
 * empty card. */
typedef struct VCard {
    VCardProp* props;
    int count;
    int capacity;
} VCard;

/* Reads into buffer (size bytes): the count read, 0 at the end, below 0 on error. */
typedef int (*VcReadFn)(void* context, char* buffer, size_t size);
/* Writes length bytes: nonzero on success. */
typedef int (*VcWriteFn)(size_t length, const char* bytes, void* context);

/* Reads a card from the source and appends its lines to card. CR and NUL bytes are
 * dropped; a line that starts with a blank or a tab continues the one before; empty
 * lines are skipped; the first END:VCARD ends the card (what follows is not read).
 * A line is a group and "." (optional), a name, parameters after ";" and the value
 * after ":". Parameters are name=value, the value optionally in double quotes; they
 * are separated by "," (the form vcWrite writes) or ";"; a ","-item without "="
 * belongs to the value of the parameter before it ("TYPE=work,voice"), and a
 * parameter without "=" is a TYPE value ("TEL;HOME:", the vCard 2.1 form). A line
 * without ":" (or one with an empty name) is a syntax error. VC_OK, VC_E_IO, VC_E_NOMEM or
 * VC_E_SYNTAX; on a failure the card keeps the lines read before it. */
int vcParse(VCard* card, VcReadFn read, void* context);
/* The same over length bytes in memory. */
int vcParseText(VCard* card, size_t length, const char* text);

/* Writes "BEGIN:VCARD", "VERSION:4.0", every property (group "." name, ";" and the
 * parameters as name=value separated by ",", ":" and the value), "END:VCARD", each line
 * ended by CR LF and folded at 75 bytes (vcFold) without splitting a UTF-8 character.
 * A parameter value holding ":", ";", "=" or a double quote (which is dropped), or
 * starting with white space, is written in double quotes. VC_OK, VC_E_IO or
 * VC_E_NOMEM. */
int vcWrite(const VCard* card, VcWriteFn write, void* context);

/* Writes length bytes of text into a line that already holds column bytes, in pieces
 * that keep every line at most 75 bytes long, with CR LF and a blank between pieces
 * (a continuation line starts at column 1). A line that is already full is folded
 * first; a piece never ends inside a UTF-8 sequence unless one character alone would
 * not fit. The column after the last piece, or -1 when write failed. */
int vcFold(VcWriteFn write, void* context, int column, size_t length, const char* text);

/* The next property after *index (start with -1) whose group and name match (both
 * compared without case; group none: any, "" only lines without a group; name none:
 * any); *index is set to it. None when there is no further one. */
VCardProp* vcFind(const VCard* card, const char* group, const char* name, int* index);
/* The value of the parameter (name compared without case), or none. */
const char* vcParam(const VCardProp* prop, const char* name);
/* Sets a parameter: white space around the name is removed (an empty name is
 * VC_E_SYNTAX), every parameter of that name is removed, and (name, value) appended
 * unless the value is empty or none. VC_OK or VC_E_NOMEM. */
int vcSetParam(VCardProp* prop, const char* name, const char* value);
/* Replaces the raw value (escapes as they are; none or "" makes it empty). 1/0. */
int vcSetRaw(VCardProp* prop, const char* raw);

/* The unescaped values of a property: count texts, each a malloc block or none for an
 * empty component. split 0: one text, the whole value; split 1: the value cut at
 * every ";" that is not escaped, at most VC_VALUES_MAX components (the rest is
 * dropped). Freed with vcValuesFree. */
typedef struct VcValues {
    int count;
    char* texts[VC_VALUES_MAX];
} VcValues;
int vcValues(const VCardProp* prop, int split, VcValues* out); /* 1/0 (memory) */
void vcValuesFree(VcValues* values);

/* A new escaped value (malloc): white space at both ends is skipped, CR dropped, LF
 * written as "\n", a backslash, a "," and each character of extra (may be none) with a
 * backslash in front. A missing or blank text gives "". None when memory runs out. */
char* vcEscape(int length, const char* text, const char* extra);
/* The text up to the end or the first separator that is not escaped (separator 0:
 * none), unescaped: "\n" and "\N" give CR LF, a backslash before any other byte gives
 * that byte, a backslash at the very end ends the text. *rest (may be none) is set
 * behind the separator, or to none at the end. A new malloc text, or none when nothing
 * was copied (or memory runs out). */
char* vcUnescape(const char* text, int separator, const char** rest);

/* Appends a property with the escaped text as its value (length -1: up to the NUL).
 * The new property (valid until the card changes), or none when memory runs out. */
VCardProp* vcAddText(VCard* card, const char* name, int length, const char* text);
/* Appends a property whose value is the count texts escaped with ";" as an extra
 * character and joined with ";" (count - 1 separators, also around empty or missing
 * components). The new property, or none. */
VCardProp* vcAddStruct(VCard* card, const char* name, int count, const char* const* texts);
/* Appends a deep copy of prop (which may belong to another card). The new property,
 * or none when memory runs out. */
VCardProp* vcAppendCopy(VCard* card, const VCardProp* prop);
/* Removes the property at index (later ones move up). */
void vcRemove(VCard* card, int index);
/* Frees every property; the card is empty (and reusable) afterwards. */
void vcFree(VCard* card);

#ifdef __cplusplus
}
#endif

#endif
