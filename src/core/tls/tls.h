/*
 * The core's transport security, below the request layer. A server (the
 * main one or a virtual host) with a certificate gets one TLS context,
 * built when the configuration is read; a connection accepted on a TLS
 * listener gets a session object over its socket, and the client stream
 * (http/stream.cpp, http/out_queue.cpp) sends its reads and writes through
 * it. Everything here runs on non-blocking sockets: an operation that
 * cannot go on now says whether it waits for the socket to be readable or
 * writable, and the caller (the event loop or the stream's own poll)
 * waits for that.
 *
 * Only the core includes this file.
 */
#ifndef OSTREL_TLS_PRIVATE_H
#define OSTREL_TLS_PRIVATE_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

#include <openssl/ssl.h>

#include "internal.h"

/* One certificate chain and its key, with the directive that named them. */
struct ostrel_tls_cert {
    const char *chain_file;
    const char *key_file;
    const char *conf_file;
    unsigned line;
};

/* A server's TLS settings (TLS* directives), shared by the virtual hosts
 * that set none of their own; ctx is built from them after the read. */
struct ostrel_tls_conf {
    array_header *certs; /* ostrel_tls_cert, NULL when none given here */
    int protocols;       /* OSTREL_TLS_V* bits, 0 unset */
    const char *ciphers; /* TLS 1.2 and older, NULL unset */
    const char *suites;  /* TLS 1.3, NULL unset */
    const char *groups;  /* key exchange groups, NULL: the library's */
    const char *client_ca;
    int verify;       /* OSTREL_TLS_VERIFY_*, -1 unset */
    int verify_depth; /* 0 unset */
    const char *stapling_file;
    const char *where; /* "file:line" of the first TLS directive, for errors */
    /* ... and of each setting checked after the read */
    const char *ciphers_at, *suites_at, *client_ca_at, *verify_at, *stapling_at, *groups_at;
    SSL_CTX *ctx;
    /* the DER OCSP response stapled to handshakes that ask for it */
    unsigned char *ocsp;
    long ocsp_len;
};

#define OSTREL_TLS_V10 1
#define OSTREL_TLS_V11 2
#define OSTREL_TLS_V12 4
#define OSTREL_TLS_V13 8

#define OSTREL_TLS_VERIFY_NONE 0
#define OSTREL_TLS_VERIFY_OPTIONAL 1
#define OSTREL_TLS_VERIFY_REQUIRE 2

/* The state of one connection's TLS session. */
struct ostrel_tls_conn {
    SSL *ssl;
    SSL_CTX *listen_ctx; /* the listener's default context */
    conn_rec *c;
    int handshaking;
    int want_write; /* the last operation waits for the socket to take bytes */
    int fatal;      /* the session failed: no more records, no close_notify */
    int shut;       /* close_notify sent */
    int ktls_send;  /* the kernel encrypts what is sent (sendfile works) */
    char *stage;    /* gathers small pieces into one record (16 KB) */
    const ostrel_tls_fact *facts;
};

#define OSTREL_TLS_RECORD 16384

/* ---- tls_config.cpp ---- */
/* The TLS directives' handlers (named in the core's directive table). */
const char *ostrel_tls_set_certificate(cmd_parms *cmd, void *, const char *chain, const char *key);
const char *ostrel_tls_set_protocols(cmd_parms *cmd, void *, const char *arg);
/* TLSCiphers, TLSCipherSuites, TLSGroups, TLSClientCA, TLSStaplingFile. */
const char *ostrel_tls_set_text(cmd_parms *cmd, void *, const char *arg);
const char *ostrel_tls_set_verify(cmd_parms *cmd, void *, const char *arg);
const char *ostrel_tls_set_verify_depth(cmd_parms *cmd, void *, const char *arg);
const char *ostrel_tls_set_global(cmd_parms *cmd, void *, const char *arg);
/* The context a request for s is served with on a connection accepted
 * with the listener's context listen_ctx. */
SSL_CTX *ostrel_tls_ctx_of(const server_rec *s, SSL_CTX *listen_ctx);

/* ---- tls_conn.cpp: I/O on a connection's session ----
 * recv: >0 bytes, 0 end of stream, -1 error, -2 not now (want_write says
 * which way). send: >0 bytes taken (at most one record), -1 error, -2 not
 * now; after -2 the next send must begin with the same bytes and be at
 * least as long, up to a record (what the output queue does). */
long ostrel_tls_recv(struct ostrel_tls_conn *t, void *buf, size_t n);
long ostrel_tls_send(struct ostrel_tls_conn *t, const void *buf, size_t n);
/* A recv's, send's or sendfile's result as a system call gives it: the
 * count (0 the end of the stream), or -1 with errno EAGAIN for "not now"
 * and EIO for a failure that left no system error (or a stale EAGAIN). */
inline ssize_t ostrel_tls_io_result(long n) {
    if (n >= 0)
        return n;
    if (n == -2)
        errno = EAGAIN;
    else if (errno == 0 || errno == EAGAIN)
        errno = EIO;
    return -1;
}
/* The connection's buffer of one record, for gathering small pieces into
 * one write (made on first use); NULL when it cannot be made. */
char *ostrel_tls_stage(struct ostrel_tls_conn *t);
/* Decrypted bytes waiting in the session. */
size_t ostrel_tls_pending(const struct ostrel_tls_conn *t);
/* Whether the handshake chose "h2" by ALPN. */
int ostrel_tls_alpn_is_h2(const struct ostrel_tls_conn *t);
/* Sends len bytes of fd from off through the kernel's TLS (only when
 * ktls_send): as send. */
long ostrel_tls_sendfile(struct ostrel_tls_conn *t, int fd, off_t off, size_t len);
/* Sends close_notify once (never after a failure). */
void ostrel_tls_close_notify(struct ostrel_tls_conn *t);
void ostrel_tls_free(struct ostrel_tls_conn *t);
/* The session for a new connection on fd; NULL on failure (logged). */
struct ostrel_tls_conn *ostrel_tls_new(pool *p, int fd, conn_rec *c, SSL_CTX *listen_ctx);
/* Runs the handshake on: 1 done, -2 not yet (want_write says which way),
 * -1 failed (logged). */
int ostrel_tls_handshake(struct ostrel_tls_conn *t);

/* http/stream.cpp: the stream's session, NULL for a plain connection. */
struct ostrel_tls_conn *ostrel_stream_tls(const BUFF *b);

#endif
