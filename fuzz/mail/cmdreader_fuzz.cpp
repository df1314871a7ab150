// The management module's command assembly (modules/mail/cmdreader) fed the way the
// session feeds it. First byte even: the rest is a client's byte stream, cut into
// lines (LF, one CR before it dropped) and, while a literal is being read, raw runs
// of what the literal still wants. Every step is a listed one, a command keeps at
// most its token and literal limits, and every byte of the stream is consumed.
// First byte odd: the rest is split at NUL bytes into arguments, written as a TVP
// command the way the project's client writes them (quoted strings where they can
// be, literals otherwise, synchronising or not), and read back: the command is the
// arguments, or, beyond the limits, refused with the listed code.
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"
#include "common/formats/tvptoken.h"
#include "fuzz/fuzz.h"
#include "modules/mail/cmdreader.h"

namespace {

constexpr uint64_t kMaxLiteral = 64;
constexpr uint64_t kHardLimit = 4096;

void stream(std::string_view input) {
    CmdReader reader(kMaxLiteral, kHardLimit);
    size_t at = 0;
    while (at < input.size()) {
        CmdReader::Step step;
        if (reader.rawWanted() > 0) {
            size_t n = std::min<size_t>(input.size() - at, reader.rawWanted());
            step = reader.raw(input.substr(at, n));
            at += n;
        } else {
            size_t lf = input.find('\n', at);
            if (lf == std::string_view::npos) break; // a partial line is never delivered
            size_t end = lf > at && input[lf - 1] == '\r' ? lf - 1 : lf;
            step = reader.line(input.substr(at, end - at));
            at = lf + 1;
        }
        FUZZ_CHECK(step >= CmdReader::More && step <= CmdReader::Fatal, fuzzShow(input));
        if (step == CmdReader::Fatal) return;
        if (step == CmdReader::Command) {
            uint64_t literal = 0;
            for (const CmdToken& t : reader.tokens())
                if (t.type == TVP_TOK_LITERAL) literal += t.text.size();
            FUZZ_CHECK(reader.tokens().size() <= CmdReader::kMaxTokens, fuzzShow(input));
            FUZZ_CHECK(literal <= kMaxLiteral, fuzzShow(input));
            reader.reset();
        } else if (step == CmdReader::Refuse) {
            std::string code = reader.refusal();
            FUZZ_CHECK(code == "SYNTAX" || code == "TOO-BIG", code);
            reader.reset();
            FUZZ_CHECK(!reader.started() && reader.rawWanted() == 0, fuzzShow(input));
        }
    }
}

void roundTrip(std::string_view input) {
    std::vector<std::string> args;
    size_t start = 0;
    for (;;) {
        size_t nul = input.find('\0', start);
        args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    // The client's way: quoted when it can be, else a literal whose kind the first
    // byte of the argument picks. The model: the first refusal reason that arises
    // (SYNTAX beyond kMaxTokens tokens, TOO-BIG beyond kMaxLiteral literal bytes)
    // refuses the command, at once for a synchronising literal, else at its end.
    CmdReader reader(kMaxLiteral, kHardLimit);
    std::string line = "CMD";
    uint64_t literal = 0;
    size_t tokens = 1;
    std::string failure;
    for (const std::string& arg : args) {
        line += ' ';
        if (failure.empty() && tokens >= CmdReader::kMaxTokens) failure = "SYNTAX";
        if (tvpIsQuotable(arg.size(), arg.data())) {
            StrBuf quoted{};
            sbAppendQuoted(&quoted, static_cast<int>(arg.size()), arg.data());
            line.append(quoted.text ? quoted.text : "", quoted.length);
            sbFree(&quoted);
            ++tokens;
            continue;
        }
        bool sync = static_cast<unsigned char>(arg[0]) & 1;
        line += "{" + std::to_string(arg.size()) + (sync ? "}" : "+}");
        if (failure.empty() && literal + arg.size() > kMaxLiteral) failure = "TOO-BIG";
        CmdReader::Step got = reader.line(line);
        line.clear();
        if (!failure.empty() && sync) {
            FUZZ_CHECK(got == CmdReader::Refuse, fuzzShow(input));
            FUZZ_CHECK(reader.refusal() == failure, failure + " " + reader.refusal());
            return;
        }
        FUZZ_CHECK(got == (sync ? CmdReader::Ready : CmdReader::Raw), fuzzShow(input));
        FUZZ_CHECK(reader.rawWanted() == arg.size(), fuzzShow(input));
        FUZZ_CHECK(reader.raw(arg) == CmdReader::More, fuzzShow(input));
        if (failure.empty()) literal += arg.size();
        ++tokens;
    }
    CmdReader::Step got = reader.line(line);
    if (!failure.empty()) {
        FUZZ_CHECK(got == CmdReader::Refuse, fuzzShow(input));
        FUZZ_CHECK(reader.refusal() == failure, failure + " " + reader.refusal());
        return;
    }
    FUZZ_CHECK(got == CmdReader::Command, fuzzShow(input));
    const std::vector<CmdToken>& read = reader.tokens();
    FUZZ_CHECK(read.size() == args.size() + 1, fuzzShow(input));
    for (size_t i = 0; i < args.size(); ++i)
        FUZZ_CHECK(read[i + 1].text == args[i],
                   fuzzShow(args[i]) + " read as " + fuzzShow(read[i + 1].text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        roundTrip(input);
    else
        stream(input);
    return 0;
}
