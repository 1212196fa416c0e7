/*
 * One connection's TLS session: made at accept over the non-blocking
 * socket, its handshake driven by the event loop, then read and written
 * by the client stream. The library's error queue is per thread and must
 * be empty before each operation for its result to be read right; a
 * connection moves between the loop and request threads, so every
 * operation clears it first.
 *
 * Also what the rest of the server learns of a session: whether a
 * connection is secure, its facts (the environment of scripts and the
 * Perl connection's record), and whether a request's virtual host may be
 * served on the session its handshake set up.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls/tls.h"

namespace {

/* The reason of the first queued error, and the queue emptied. */
const char *first_error(char *buf, size_t n) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return nullptr;
    const char *reason = ERR_reason_error_string(e);
    if (reason)
        return reason;
    ERR_error_string_n(e, buf, n);
    return buf;
}

/* Maps a failed operation's error: -2 to wait (want_write set), 0 for
 * the end of the stream, -1 for a failure (the session is dead). */
long failed_op(ostrel_tls_conn *t, int rc) {
    int e = SSL_get_error(t->ssl, rc);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        t->want_write = 0;
        return -2;
    case SSL_ERROR_WANT_WRITE:
        t->want_write = 1;
        return -2;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (errno == 0)
            errno = ECONNRESET;
        break;
    default:
        errno = EIO;
        break;
    }
    int saved = errno;
    ERR_clear_error();
    errno = saved;
    t->fatal = 1;
    return -1;
}

/* The same for a write, where the end of the stream (the peer's
 * close_notify: it will read no more) is a failure too. */
long failed_write(ostrel_tls_conn *t, int rc) {
    long r = failed_op(t, rc);
    if (r == 0) {
        t->fatal = 1;
        errno = EPIPE;
        return -1;
    }
    return r;
}

/* Before a write: none on a failed or shut session (EPIPE); else the
 * error queue emptied. */
bool may_write(ostrel_tls_conn *t) {
    if (t->fatal || t->shut) {
        errno = EPIPE;
        return false;
    }
    ERR_clear_error();
    return true;
}

/* What a printer writes into a memory BIO, as text ("" on failure). */
template <typename Print> std::string bio_text(Print print) {
    std::string out;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return out;
    if (print(bio)) {
        char *p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        if (p && n > 0)
            out.assign(p, (size_t)n);
    }
    BIO_free(bio);
    return out;
}

std::string name_text(X509_NAME *name) {
    if (!name)
        return std::string();
    return bio_text(
        [&](BIO *bio) { return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0; });
}

std::string time_text(const ASN1_TIME *t) {
    return bio_text([&](BIO *bio) { return ASN1_TIME_print(bio, t) != 0; });
}

/* Nothing from a certificate reaches a header or an environment with a
 * control character in it. */
std::string printable(std::string s) {
    for (char &ch : s)
        if ((unsigned char)ch < 0x20 || ch == 0x7f)
            ch = '?';
    return s;
}

} // namespace

ostrel_tls_conn *ostrel_tls_new(pool *p, int fd, conn_rec *c, SSL_CTX *listen_ctx) {
    SSL_CTX *ctx = ostrel_tls_ctx_of(c ? c->server : nullptr, listen_ctx);
    if (!ctx)
        return nullptr;
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        char buf[256];
        const char *why = first_error(buf, sizeof buf);
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO,
                         c ? c->server : nullptr, "cannot start a TLS session: %s",
                         why ? why : "out of memory");
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    ostrel_tls_conn *t = static_cast<ostrel_tls_conn *>(ostrel_pcalloc(p, sizeof(ostrel_tls_conn)));
    t->ssl = ssl;
    t->listen_ctx = listen_ctx;
    t->c = c;
    t->handshaking = 1;
    SSL_set_app_data(ssl, t);
    return t;
}

int ostrel_tls_handshake(ostrel_tls_conn *t) {
    if (!t->handshaking)
        return 1;
    if (t->fatal)
        return -1;
    ERR_clear_error();
    int rc = SSL_do_handshake(t->ssl);
    if (rc == 1) {
        t->handshaking = 0;
        t->want_write = 0;
#ifdef SSL_OP_ENABLE_KTLS
        t->ktls_send = BIO_get_ktls_send(SSL_get_wbio(t->ssl)) ? 1 : 0;
#endif
        return 1;
    }
    int e = SSL_get_error(t->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        t->want_write = e == SSL_ERROR_WANT_WRITE;
        return -2;
    }
    char buf[256];
    int saved = errno;
    bool plain_http = ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
    const char *why = first_error(buf, sizeof buf);
    if (plain_http) {
        /* a client speaking plain HTTP to the TLS port is told so, in
         * plain HTTP, rather than left with a closed connection */
        static const char answer[] = "HTTP/1.1 400 Bad Request\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "Content-Length: 46\r\n"
                                     "Connection: close\r\n\r\n"
                                     "This port speaks HTTPS: use an https:// URL.\r\n";
        ssize_t n =
            send(SSL_get_fd(t->ssl), answer, sizeof answer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        why = "a plain HTTP request on the TLS port (answered 400)";
    }
    if (!why)
        why =
            e == SSL_ERROR_SYSCALL && saved ? strerror(saved) : "the client closed the connection";
    t->fatal = 1;
    const conn_rec *c = t->c;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, c ? c->server : nullptr,
                     "TLS handshake with %s failed: %s",
                     c && c->remote_ip ? c->remote_ip : "unknown", why);
    return -1;
}

long ostrel_tls_recv(ostrel_tls_conn *t, void *buf, size_t n) {
    if (t->fatal)
        return -1;
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(t->ssl, buf, n, &got);
    if (rc == 1) {
        t->want_write = 0;
        return (long)got;
    }
    return failed_op(t, rc);
}

long ostrel_tls_send(ostrel_tls_conn *t, const void *buf, size_t n) {
    if (!may_write(t))
        return -1;
    size_t done = 0;
    int rc = SSL_write_ex(t->ssl, buf, n, &done);
    if (rc == 1) {
        t->want_write = 0;
        return (long)done;
    }
    return failed_write(t, rc);
}

char *ostrel_tls_stage(ostrel_tls_conn *t) {
    if (!t->stage)
        t->stage = static_cast<char *>(malloc(OSTREL_TLS_RECORD));
    return t->stage;
}

long ostrel_tls_sendfile(ostrel_tls_conn *t, int fd, off_t off, size_t len) {
    if (!may_write(t))
        return -1;
    ossl_ssize_t n = SSL_sendfile(t->ssl, fd, off, len, 0);
    if (n > 0)
        return (long)n;
    return failed_write(t, (int)n);
}

int ostrel_tls_alpn_is_h2(const ostrel_tls_conn *t) {
    const unsigned char *alpn = nullptr;
    unsigned alpn_len = 0;
    if (!t || !t->ssl)
        return 0;
    SSL_get0_alpn_selected(t->ssl, &alpn, &alpn_len);
    return alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2';
}

size_t ostrel_tls_pending(const ostrel_tls_conn *t) {
    return t && !t->fatal ? (size_t)SSL_pending(t->ssl) : 0;
}

void ostrel_tls_close_notify(ostrel_tls_conn *t) {
    if (!t || t->shut || t->fatal || t->handshaking)
        return;
    t->shut = 1;
    ERR_clear_error();
    SSL_shutdown(t->ssl); /* no wait for the client's own close_notify */
    ERR_clear_error();
}

void ostrel_tls_free(ostrel_tls_conn *t) {
    if (!t || !t->ssl)
        return;
    SSL_free(t->ssl);
    t->ssl = nullptr;
    free(t->stage);
    t->stage = nullptr;
}

namespace {

const ostrel_tls_conn *secure_session(const conn_rec *c) {
    const ostrel_tls_conn *t = c && c->client ? ostrel_stream_tls(c->client) : nullptr;
    return t && t->ssl && !t->handshaking ? t : nullptr;
}

} // namespace

extern "C" {

int ostrel_conn_is_secure(const conn_rec *c) {
    return secure_session(c) != nullptr;
}

const ostrel_tls_fact *ostrel_conn_tls_facts(conn_rec *c) {
    ostrel_tls_conn *t = const_cast<ostrel_tls_conn *>(secure_session(c));
    if (!t)
        return nullptr;
    if (t->facts)
        return t->facts;
    pool *p = c->pool;
    SSL *ssl = t->ssl;
    struct item {
        const char *env, *key;
        std::string value;
    };
    std::vector<item> items;
    auto add = [&](const char *env, const char *key, std::string v) {
        items.push_back(item{env, key, printable(std::move(v))});
    };
    add("HTTPS", "https", "on");
    add("SSL_PROTOCOL", "protocol", SSL_get_version(ssl));
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    int alg_bits = 0;
    int bits = cipher ? SSL_CIPHER_get_bits(cipher, &alg_bits) : 0;
    add("SSL_CIPHER", "cipher", cipher ? SSL_CIPHER_get_name(cipher) : "");
    add("SSL_CIPHER_USEKEYSIZE", "cipher_bits", std::to_string(bits));
    add("SSL_CIPHER_ALGKEYSIZE", "cipher_alg_bits", std::to_string(alg_bits));
    add("SSL_SESSION_RESUMED", "session_resumed", SSL_session_reused(ssl) ? "Resumed" : "Initial");
    if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        add("SSL_TLS_SNI", "sni", sni);
    const unsigned char *alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn && alpn_len)
        add("SSL_ALPN_PROTOCOL", "alpn",
            std::string(reinterpret_cast<const char *>(alpn), alpn_len));
    if (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) {
        X509 *peer = SSL_get0_peer_certificate(ssl);
        long vr = SSL_get_verify_result(ssl);
        std::string verify = !peer ? "NONE"
                             : vr == X509_V_OK
                                 ? "SUCCESS"
                                 : std::string("FAILED:") + X509_verify_cert_error_string(vr);
        add("SSL_CLIENT_VERIFY", "client_verify", verify);
        if (peer) {
            add("SSL_CLIENT_S_DN", "client_subject", name_text(X509_get_subject_name(peer)));
            add("SSL_CLIENT_I_DN", "client_issuer", name_text(X509_get_issuer_name(peer)));
            const ASN1_INTEGER *serial = X509_get0_serialNumber(peer);
            BIGNUM *bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
            char *hex = bn ? BN_bn2hex(bn) : nullptr;
            if (hex)
                add("SSL_CLIENT_M_SERIAL", "client_serial", hex);
            OPENSSL_free(hex);
            BN_free(bn);
            add("SSL_CLIENT_V_START", "client_not_before", time_text(X509_get0_notBefore(peer)));
            add("SSL_CLIENT_V_END", "client_not_after", time_text(X509_get0_notAfter(peer)));
        }
    }
    ERR_clear_error();
    ostrel_tls_fact *facts = static_cast<ostrel_tls_fact *>(
        ostrel_pcalloc(p, sizeof(ostrel_tls_fact) * (items.size() + 1)));
    for (size_t i = 0; i < items.size(); i++) {
        facts[i].env_name = items[i].env;
        facts[i].key = items[i].key;
        facts[i].value = ostrel_pstrndup(p, items[i].value.data(), items[i].value.size());
    }
    t->facts = facts;
    return facts;
}

int ostrel_tls_request_server_ok(request_rec *r) {
    const ostrel_tls_conn *t = r ? secure_session(r->connection) : nullptr;
    if (!t)
        return 1;
    return ostrel_tls_ctx_of(r->server, t->listen_ctx) == SSL_get_SSL_CTX(t->ssl);
}

} // extern "C"
