// tests/common/tlspair -- a TLS connection between a server context of the TLS layer
// and a test client, over a non-blocking local socket pair, driven step by step in one
// thread with the layer's own step functions. For unit tests of contexts, the
// server-name hook and certificate user names.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/tls/tls.h"

// Deleter of a unique_ptr that frees with the given function:
// std::unique_ptr<SslConfig, FreeWith<sslReleaseConfig>>.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

// A client context for tests: optional CA file (verification of the server on when
// given), client certificate chain and key, and a protocol range (0: library's).
inline SSL_CTX* testClientContext(const std::string& caFile = "", const std::string& chain = "",
                                  const std::string& key = "", int minVersion = 0,
                                  int maxVersion = 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!caFile.empty()) {
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr), 1) << caFile;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (!chain.empty()) {
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()), 1) << chain;
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1) << key;
    }
    if (minVersion) SSL_CTX_set_min_proto_version(ctx, minVersion);
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    return ctx;
}

// Both ends of one connection. The server end is made by sslNewConnection from the
// given context, the client end from the client context with an optional server name.
class TlsPair {
public:
    TlsPair(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const char* serverName = nullptr,
            SSL_SESSION* resume = nullptr) {
        signal(SIGPIPE, SIG_IGN); // as the server does: a write to a closed peer fails
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        serverFd = fds[0];
        clientFd = fds[1];
        server = sslNewConnection(serverCtx, serverFd, nullptr);
        client = SSL_new(clientCtx);
        SSL_set_fd(client, clientFd);
        if (serverName) SSL_set_tlsext_host_name(client, serverName);
        if (resume) SSL_set_session(client, resume);
    }
    ~TlsPair() {
        sslFreeConnection(server);
        SSL_free(client);
        if (serverFd >= 0) close(serverFd);
        if (clientFd >= 0) close(clientFd);
    }
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    // Steps both ends until both completed or one failed (the server with
    // sslAcceptStep when acceptStep is set, counting its stops before the long part
    // in stops) (then the other gets a few
    // more steps to see the alert). True when both completed.
    bool handshake() {
        serverResult = clientResult = SSL_IO_WANT_READ;
        int after = -1;
        for (int round = 0; round < 200 && after != 0; round++) {
            if (waiting(clientResult)) clientResult = sslHandshake(client, 1, &clientCode);
            if (waiting(serverResult)) {
                serverResult = acceptStep ? sslAcceptStep(server, &serverCode)
                                          : sslHandshake(server, 0, &serverCode);
                if (serverResult == SSL_IO_WANT_THREAD) stops++;
            }
            if (!waiting(clientResult) && !waiting(serverResult)) break;
            if (after < 0 && (failed(clientResult) || failed(serverResult))) after = 3;
            if (after > 0) after--;
        }
        return serverResult == SSL_IO_DONE && clientResult == SSL_IO_DONE;
    }

    // Sends text from the client and reads it on the server (and the other way), so
    // that post-handshake messages (session tickets) are processed. True when both
    // arrived.
    bool exchange(const std::string& text = "ping") {
        int sent = 0, got = 0, code = 0;
        if (sslWrite(client, text.data(), static_cast<int>(text.size()), &sent, &code) !=
            SSL_IO_DONE)
            return false;
        char buffer[256];
        if (!readSome(server, buffer, sizeof buffer, &got) || std::string(buffer, got) != text)
            return false;
        if (sslWrite(server, text.data(), static_cast<int>(text.size()), &sent, &code) !=
            SSL_IO_DONE)
            return false;
        return readSome(client, buffer, sizeof buffer, &got) && std::string(buffer, got) == text;
    }

    // Reads up to size bytes, retrying while the other end's bytes are on their way.
    static bool readSome(SSL* c, char* buffer, int size, int* got) {
        int code = 0;
        for (int i = 0; i < 50; i++) {
            int r = sslRead(c, buffer, size, got, &code);
            if (r == SSL_IO_DONE) return true;
            if (r != SSL_IO_WANT_READ) return false;
            usleep(1000);
        }
        return false;
    }

    // The server end's error queue as text (cleared).
    static std::string errors() {
        std::string all;
        sslDrainErrors(
            [](void* user, int length, const char* text) {
                static_cast<std::string*>(user)->append(text, static_cast<size_t>(length)) += "\n";
            },
            &all);
        return all;
    }

    // The client's session after the handshake and an exchange (the ticket read),
    // with close_notify sent both ways so that it stays resumable; a new reference.
    SSL_SESSION* closeKeepingSession() {
        SSL_SESSION* s = SSL_get1_session(client);
        sslShutdown(client);
        sslShutdown(server);
        return s;
    }

    SSL* server = nullptr;
    SSL* client = nullptr;
    int serverFd = -1, clientFd = -1;
    bool acceptStep = false;
    int stops = 0;
    int serverResult = 0, clientResult = 0, serverCode = 0, clientCode = 0;

private:
    static bool waiting(int r) {
        return r == SSL_IO_WANT_READ || r == SSL_IO_WANT_WRITE || r == SSL_IO_WANT_THREAD;
    }
    static bool failed(int r) { return r == SSL_IO_FAILED || r == SSL_IO_CLOSED; }
};
