// Unit tests of modules/mail/cmdreader: TVP commands assembled from lines and
// literal bytes, the literal limits, and refusals that keep the stream in step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/formats/tvptoken.h"
#include "modules/mail/cmdreader.h"

namespace {

using Step = CmdReader::Step;

// One input: a line (raw = false) or raw bytes, with the step it must give and, for
// Raw and Ready, the literal bytes still wanted.
struct Input {
    bool raw;
    std::string bytes;
    Step want;
    // Compared only after Raw or Ready; for other steps the default is never looked at.
    uint64_t wanted = 0;
};

// Lines are given without their line end. An empty text after a literal therefore stands for a
// line that ends right behind the literal's bytes. Texts holding a NUL need a std::string with an
// explicit length, as a plain literal would be cut there.
Input L(std::string text, Step want, uint64_t wanted = 0) { return {false, text, want, wanted}; }
Input R(std::string bytes, Step want, uint64_t wanted = 0) { return {true, bytes, want, wanted}; }

// Turns a step into a word so that a failed comparison can be read. The table is indexed by the
// enum's value, so its order must follow the declaration of Step.
const char* name(Step s) {
    static const char* names[] = {"More", "Raw", "Ready", "Command", "Refuse", "Fatal"};
    return names[s];
}

// "A" atom, "S" string, "L" literal, "(" and ")".
std::string show(const std::vector<CmdToken>& tokens) {
    std::string out;
    for (const CmdToken& t : tokens) {
        const char* kind = t.type == TVP_TOK_ATOM      ? "A"
                           : t.type == TVP_TOK_STRING  ? "S"
                           : t.type == TVP_TOK_LITERAL ? "L"
                           : t.type == TVP_TOK_OPEN    ? "("
                           : t.type == TVP_TOK_CLOSE   ? ")"
                                                       : "?";
        // Parentheses are shown bare because their kind says it all: "A (B) C" becomes "A[A] (
        // A[B] ) A[C]".
        bool paren = t.type == TVP_TOK_OPEN || t.type == TVP_TOK_CLOSE;
        out += std::string(out.empty() ? "" : " ") + kind + (paren ? "" : "[" + t.text + "]");
    }
    return out;
}

// One conversation with a single reader. Inputs that follow a refusal show whether the reader is
// back at the start of a command.
struct Script {
    const char* name;
    std::vector<Input> inputs;
    std::string tokens;  // of the last Command
    // Null skips this comparison, whereas tokens is compared for every script, even when empty.
    const char* refusal; // of the last Refuse
};

// A header {n+} means the bytes follow at once, so the reader answers Raw; {n} makes the sender
// wait, so it answers Ready. This decides how a refusal goes: bytes that were not yet sent need no
// skipping and Refuse comes at once, but bytes already on their way must be read and dropped
// first, or they would be taken for commands. After a literal the command is complete only when
// the rest of its line has come.
TEST(CmdReader, Scripts) {
    // Seventeen atoms, one more than a command may hold. The later scripts reach the same limit
    // with literals: A to O plus a literal make 16 and Q is too many, while after A to P the
    // literal itself is the seventeenth.
    const std::string big17 = "A B C D E F G H I J K L M N O P Q";
    Script scripts[] = {
        {"one atom", {L("NOOP", Step::Command)}, "A[NOOP]", nullptr},
        {"words and strings",
         {L("SET USER \"a\\\"b\\\\c\" PASSWORD x", Step::Command)},
         "A[SET] A[USER] S[a\"b\\c] A[PASSWORD] A[x]",
         nullptr},
        {"blank lines are no commands", {L("", Step::More), L(" \t ", Step::More)}, "", nullptr},
        {"a lone CR separates", {L("A\rB", Step::Command)}, "A[A] A[B]", nullptr},
        {"a NUL stays in its atom",
         {L(std::string("A\0B", 3), Step::Command)},
         std::string("A[A\0B]", 6),
         nullptr},
        {"parentheses", {L("A (B) C", Step::Command)}, "A[A] ( A[B] ) A[C]", nullptr},
        {"non-synchronising literal",
         {L("VCARD \"x\" {5+}", Step::Raw, 5), R("hello", Step::More), L("", Step::Command)},
         "A[VCARD] S[x] L[hello]",
         nullptr},
        {"synchronising literal in pieces, the line goes on",
         {L("VCARD {5}", Step::Ready, 5), R("he", Step::Raw, 3), R("llo", Step::More),
          L(" tail", Step::Command)},
         "A[VCARD] L[hello] A[tail]",
         nullptr},
        {"empty literals",
         {L("X {0+}", Step::More), L(" {0}", Step::Ready, 0), L("", Step::Command)},
         "A[X] L[] L[]",
         nullptr},
        {"a literal holding line ends and NUL",
         {L("P {6+}", Step::Raw, 6), R(std::string("a\r\n\0\"b", 6), Step::More),
          L("", Step::Command)},
         std::string("A[P] L[a\r\n\0\"b]", 14),
         nullptr},
        {"synchronising literal over the limit: refused before its bytes",
         {L("VCARD \"x\" {11}", Step::Refuse), L("NOOP", Step::Command)},
         "A[NOOP]",
         nullptr},
        {"non-synchronising literal over the limit: read, dropped, refused at the end",
         {L("VCARD \"x\" {11+}", Step::Raw, 11), R("0123456789a", Step::More),
          L(" more", Step::Refuse)},
         "",
         "TOO-BIG"},
        {"the literals of one command count together",
         {L("X {6+}", Step::Raw, 6), R("aaaaaa", Step::More), L(" {6+}", Step::Raw, 6),
          R("bbbbbb", Step::More), L("", Step::Refuse)},
         "",
         "TOO-BIG"},
        {"unterminated string", {L("SET \"abc", Step::Refuse)}, "", "SYNTAX"},
        {"bad line announcing a literal: its bytes are dropped",
         {L("X {abc} {3+}", Step::Raw, 3), R("abc", Step::More), L("", Step::Refuse),
          L("NOOP", Step::Command)},
         "A[NOOP]",
         "SYNTAX"},
        {"bad line announcing a synchronising literal: refused at once",
         {L("X \"a {3}", Step::Refuse), L("NOOP", Step::Command)},
         "A[NOOP]",
         "SYNTAX"},
        {"a literal header inside a line", {L("X {3+} Y", Step::Refuse)}, "", "SYNTAX"},
        {"a count of 21 figures", {L("X {123456789012345678901+}", Step::Refuse)}, "", "SYNTAX"},
        {"too many tokens", {L(big17, Step::Refuse)}, "", "SYNTAX"},
        {"too many tokens over several lines",
         {L("A B C D E F G H I J K L M N O {1+}", Step::Raw, 1), R("x", Step::More),
          L(" Q", Step::Refuse)},
         "",
         "SYNTAX"},
        {"a literal beyond the tokens allowed is dropped",
         {L("A B C D E F G H I J K L M N O P {1+}", Step::Raw, 1), R("x", Step::More),
          L("", Step::Refuse)},
         "",
         "SYNTAX"},
        {"beyond the hard limit", {L("X {1000001+}", Step::Fatal)}, "", nullptr},
    };
    for (const Script& script : scripts) {
        // Ten bytes is the limit for all literals of a command together, so two of 6 bytes fail
        // though each would fit. The second number is the hard limit: one byte more gives Fatal
        // instead of a refusal.
        CmdReader reader(10, 1000000);
        std::string lastTokens;
        std::string lastRefusal;
        for (size_t i = 0; i < script.inputs.size(); ++i) {
            const Input& in = script.inputs[i];
            Step got = in.raw ? reader.raw(in.bytes) : reader.line(in.bytes);
            // Stops at the first wrong step, since the inputs after it depend on the state the
            // reader should have reached.
            ASSERT_EQ(name(in.want), std::string(name(got))) << script.name << ", input " << i;
            // The count falls as bytes arrive: {5} starts at 5, and "he" leaves 3. An empty {0}
            // still gives Ready, with 0 wanted, while {0+} goes straight to More.
            if (got == Step::Raw || got == Step::Ready) {
                EXPECT_EQ(in.wanted, reader.rawWanted()) << script.name << ", input " << i;
            }
            if (got == Step::Command) {
                // The tokens are turned into text before reset() clears the way for the next
                // command.
                lastTokens = show(reader.tokens());
                reader.reset();
            }
            if (got == Step::Refuse) {
                lastRefusal = reader.refusal();
                reader.reset();
            }
        }
        // Checked after the whole script, so one script can expect both a refusal and the tokens
        // of a command that came after it.
        EXPECT_EQ(script.tokens, lastTokens) << script.name;
        if (script.refusal) {
            EXPECT_EQ(script.refusal, lastRefusal) << script.name;
        }
    }
}

// Abandons a command while its literal is still owed three bytes. The line that follows must be
// read as a new command, so the tokens hold NOOP alone, without the earlier X.
TEST(CmdReader, ResetForgetsAHalfCommand) {
    CmdReader reader(100, 1000);
    ASSERT_EQ(Step::Raw, reader.line("X {3+}"));
    EXPECT_TRUE(reader.started());
    reader.reset();
    EXPECT_FALSE(reader.started());
    EXPECT_EQ(0u, reader.rawWanted());
    ASSERT_EQ(Step::Command, reader.line("NOOP"));
    EXPECT_EQ("A[NOOP]", show(reader.tokens()));
}

} // namespace
