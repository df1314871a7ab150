/* modules/mail/cmdreader -- assembles TVP commands from what a session delivers: the
 * lines of line mode and the bytes of literals read in raw mode. A command is a
 * sequence of tokens ended by a line end outside a literal: atoms, quoted strings,
 * literals "{n}" (synchronising: the client waits for "+ Ready") or "{n+}" at the
 * end of a line, followed by n bytes, after which the command's line goes on; and
 * the parentheses. Tokens are read by the TVP token reader of common/tvptoken.
 *
 * Literals are kept up to a limit on the bytes of one command; a larger one is read
 * and dropped ("{n+}", the stream stays in step) or refused before its bytes come
 * ("{n}", the client then sends none), and the command is refused with TOO-BIG once
 * it has ended. A malformed line refuses the command with SYNTAX, likewise at its
 * end (a literal announced at the end of the bad line is still read and dropped).
 * Beyond a hard limit a literal is not read at all: the connection must end.
 *
 * Pure: no I/O, no locks. One CmdReader belongs to one session and is used by the
 * thread that runs it. */
#ifndef TAVELIN_MODULES_MAIL_CMDREADER_H
#define TAVELIN_MODULES_MAIL_CMDREADER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* One token of a command; type is a TVP_TOK_* code (atom, string, literal, open,
 * close); text is the value (a string's escapes removed). */
struct CmdToken {
    int type;
    std::string text;
};

class CmdReader {
public:
    enum Step {
        More,    /* nothing to do: the next line goes on (line mode) */
        Raw,     /* the next rawWanted() bytes are a literal's: raw mode */
        Ready,   /* send "+ Ready"; then as Raw (line mode at once when rawWanted() is 0) */
        Command, /* tokens() holds a whole command */
        Refuse,  /* the command is refused with refusal(); it is over */
        Fatal,   /* a literal beyond the hard limit was announced: end the connection */
    };

    /* Literal bytes kept per command, and the largest literal read at all. */
    CmdReader(uint64_t maxLiteral, uint64_t hardLimit)
        : maxLiteral_(maxLiteral), hardLimit_(hardLimit) {}

    /* One line of line mode, without its line end. */
    Step line(std::string_view text);
    /* Bytes of the literal being read (at most rawWanted()). More once the literal
     * is complete (line mode again), Raw while bytes are missing. */
    Step raw(std::string_view bytes);
    uint64_t rawWanted() const { return want_; }

    const std::vector<CmdToken>& tokens() const { return tokens_; }
    /* The response code of a refusal: "SYNTAX" or "TOO-BIG". */
    const char* refusal() const { return failure_ ? failure_ : "SYNTAX"; }
    /* Forgets the command: after Command and Refuse, before the next line. */
    void reset();
    /* Whether a command has begun (a token or literal was read since the reset). */
    bool started() const { return started_; }
    /* Changes the limit of kept literal bytes for the next commands. */
    void setMaxLiteral(uint64_t maxLiteral) { maxLiteral_ = maxLiteral; }

    /* Most tokens of one command; more refuse it with SYNTAX. */
    static constexpr size_t kMaxTokens = 16;

private:
    Step literal(uint64_t count, bool nonSync, const char* reason);
    Step end();

    uint64_t maxLiteral_;
    uint64_t hardLimit_;
    std::vector<CmdToken> tokens_;
    std::string scratch_; /* the line being scanned, with CR LF */
    uint64_t kept_ = 0;   /* literal bytes kept for this command */
    uint64_t want_ = 0;   /* bytes of the current literal still to come */
    bool dropping_ = false;
    bool started_ = false;
    const char* failure_ = nullptr; /* set once the command is to be refused */
};

#endif
