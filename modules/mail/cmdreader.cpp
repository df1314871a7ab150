// modules/mail/cmdreader -- TVP command assembly over the shared token reader. State
// per session; no locks.
#include "modules/mail/cmdreader.h"

#include "common/crypto/crypto.h"
#include "common/formats/tvptoken.h"

namespace {

constexpr const char* kSyntax = "SYNTAX";
constexpr const char* kTooBig = "TOO-BIG";

// Whether a line ends with a literal header "{n}" or "{n+}" (the line of a refused
// command may still announce a literal that the client sends); its count and kind.
bool trailingLiteral(std::string_view line, uint64_t* count, bool* nonSync) {
    size_t open = line.rfind('{');
    if (open == std::string_view::npos) return false;
    std::string header(line.substr(open));
    header += "\r\n";
    TvpScan scan{};
    if (tvpScanLiteralHeader(header.data(), header.size(), &scan) != TVP_SCAN_OK ||
        scan.used != header.size())
        return false;
    *count = scan.count;
    *nonSync = scan.nonSync != 0;
    return true;
}

} // namespace

void CmdReader::reset() {
    // A command may carry a password: its bytes do not outlive it.
    for (CmdToken& token : tokens_)
        cryptoWipe(token.text.data(), token.text.size());
    cryptoWipe(scratch_.data(), scratch_.size());
    tokens_.clear();
    kept_ = 0;
    want_ = 0;
    dropping_ = false;
    started_ = false;
    failure_ = nullptr;
}

CmdReader::Step CmdReader::end() {
    if (!started_) return More; // a blank line is no command
    return failure_ ? Refuse : Command;
}

// A literal of count bytes announced at the end of the current line. reason: why
// the command is already refused, or none.
CmdReader::Step CmdReader::literal(uint64_t count, bool nonSync, const char* reason) {
    started_ = true;
    if (count > hardLimit_) return Fatal;
    if (!reason && !failure_ && tokens_.size() >= kMaxTokens) reason = kSyntax;
    if (!reason && !failure_ && count > maxLiteral_ - kept_) reason = kTooBig;
    if (reason && !failure_) failure_ = reason;
    if (failure_) {
        // A synchronising literal is refused before its bytes come: the client sends
        // none and the command ends here.
        if (!nonSync) return Refuse;
        dropping_ = true;
    } else {
        kept_ += count;
        tokens_.push_back(CmdToken{TVP_TOK_LITERAL, std::string()});
        tokens_.back().text.reserve(static_cast<size_t>(count));
    }
    want_ = count;
    if (!nonSync) return Ready;
    return count > 0 ? Raw : More;
}

CmdReader::Step CmdReader::line(std::string_view text) {
    scratch_.assign(text);
    scratch_ += "\r\n";
    char* data = scratch_.data();
    size_t length = scratch_.size();
    size_t at = 0;
    for (;;) {
        at += tvpSkipBlanks(data + at, length - at, 1);
        if (at < length && data[at] == '{') {
            TvpScan header{};
            if (tvpScanLiteralHeader(data + at, length - at, &header) == TVP_SCAN_OK &&
                at + header.used == length)
                return literal(header.count, header.nonSync != 0, nullptr);
            break; // a malformed header (a whole one can only end the line)
        }
        TvpScan scan{};
        if (tvpScanToken(data + at, length - at, 0, &scan) != TVP_SCAN_OK) break;
        at += scan.used;
        if (scan.token.type == TVP_TOK_EOL) return end();
        started_ = true;
        if (failure_) continue;
        if (tokens_.size() >= kMaxTokens) {
            failure_ = kSyntax;
            continue;
        }
        tokens_.push_back(
            CmdToken{scan.token.type, std::string(scan.token.text, scan.token.length)});
    }
    // The line breaks the syntax: the command is refused, but a literal announced at
    // its end is still the client's to send.
    started_ = true;
    uint64_t count = 0;
    bool nonSync = false;
    if (trailingLiteral(text, &count, &nonSync)) return literal(count, nonSync, kSyntax);
    if (!failure_) failure_ = kSyntax;
    return Refuse;
}

CmdReader::Step CmdReader::raw(std::string_view bytes) {
    size_t n = bytes.size() < want_ ? bytes.size() : static_cast<size_t>(want_);
    if (!dropping_) tokens_.back().text.append(bytes.data(), n);
    want_ -= n;
    if (want_ > 0) return Raw;
    dropping_ = false;
    return More;
}
