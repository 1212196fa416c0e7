/*
 * TLS configuration: the TLS* directives, the merge of a virtual host's
 * settings over the main server's, and the TLS context each server with a
 * certificate gets once the configuration is read (so that `-t` and a
 * restart's trial read find a certificate that does not load, a key that
 * does not match it or that any user may read). The callbacks every
 * context shares live here too: the server name a client asks for picks
 * the virtual host's context before the handshake goes on; ALPN answers
 * http/1.1; a configured OCSP response is stapled; session tickets are
 * sealed with keys kept in memory shared by the worker processes.
 *
 * Ticket keys: the region is made in the master at its first read, before
 * any worker is forked, and outlives restarts. It holds the key that
 * seals new tickets and the two before it, which still open older ones
 * (such a ticket is accepted and replaced). Whichever process first needs
 * a key past its lifetime makes the next one, under a process-shared
 * lock; a key three lifetimes old is wiped. The keys never touch a disk.
 */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "tls/tls.h"

namespace {

/* ECDHE key exchange with AEAD ciphers only: no RC4, 3DES, export,
 * anonymous, static RSA or CBC suites. */
const char k_default_ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL sets the TLS 1.3 suites through a call of their own, apart from the cipher list of the
// older protocols, so they have their own default and their own directive.
const char k_default_suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// In seconds. It holds until ostrel_tls_configure sets g_lifetime, and again whenever the
// configuration gives no lifetime.
constexpr long k_default_ticket_lifetime = 3600;

// Gives "file:line" from the pool, or an empty text when the directive comes from no file, so
// callers can store the result without a null check.
const char *where_of(cmd_parms *cmd) {
    if (!cmd->config_file)
        return "";
    return ostrel_psprintf(cmd->pool, "%s:%u", cmd->config_file->name,
                           cmd->config_file->line_number);
}

// Every handler of a per-server directive gets its settings here, so the structure exists only for
// servers that have at least one TLS directive. A null sc->tls therefore means "nothing set here",
// which ostrel_tls_merge relies on.
ostrel_tls_conf *conf_for(cmd_parms *cmd) {
    core_server_config *sc = ostrel_core_srv_conf(cmd->server);
    if (!sc->tls) {
        sc->tls =
            static_cast<ostrel_tls_conf *>(ostrel_pcalloc(cmd->pool, sizeof(ostrel_tls_conf)));
        // Zero already means VERIFY_NONE, so "unset" needs a value of its own: with it, a virtual
        // host can say "none" and override a main server that requires certificates. The zeros
        // left by ostrel_pcalloc serve as "unset" for the other settings.
        sc->tls->verify = -1;
        sc->tls->where = where_of(cmd);
    }
    return sc->tls;
}

} // namespace

// Only records the file names and the directive's place; build_ctx opens the files after the whole
// configuration is read. Each call adds one certificate to the server's list.
const char *ostrel_tls_set_certificate(cmd_parms *cmd, void *, const char *chain, const char *key) {
    ostrel_tls_conf *conf = conf_for(cmd);
    if (!conf->certs)
        conf->certs = ostrel_make_array(cmd->pool, 2, sizeof(ostrel_tls_cert));
    if (conf->certs->nelts >= 4)
        return "TLSCertificate: at most four certificates (one per key type) per server";
    ostrel_tls_cert *c = static_cast<ostrel_tls_cert *>(ostrel_push_array(conf->certs));
    c->chain_file = ostrel_server_root_relative(cmd->pool, chain);
    // With one argument the chain file must hold the private key too, and the key file's
    // permission check then applies to that same file.
    c->key_file = ostrel_server_root_relative(cmd->pool, key ? key : chain);
    c->conf_file = cmd->config_file ? ostrel_pstrdup(cmd->pool, cmd->config_file->name) : "";
    c->line = cmd->config_file ? cmd->config_file->line_number : 0;
    return nullptr;
}

// Adds one protocol to the set on each call, so several names combine: TLSv1.2 and TLSv1.3 give 4
// | 8 = 12. The set stays 0 until a name is accepted, and build_ctx reads 0 as TLS 1.2 and 1.3.
const char *ostrel_tls_set_protocols(cmd_parms *cmd, void *, const char *arg) {
    static const struct {
        const char *name;
        int bit;
    } names[] = {{"TLSv1", OSTREL_TLS_V10},
                 {"TLSv1.0", OSTREL_TLS_V10},
                 {"TLSv1.1", OSTREL_TLS_V11},
                 {"TLSv1.2", OSTREL_TLS_V12},
                 {"TLSv1.3", OSTREL_TLS_V13}};
    ostrel_tls_conf *conf = conf_for(cmd);
    for (const auto &n : names) {
        if (strcasecmp(arg, n.name) == 0) {
            conf->protocols |= n.bit;
            return nullptr;
        }
    }
    return ostrel_pstrcat(cmd->pool, "TLSProtocols: unknown protocol \"", arg,
                          "\" (expected TLSv1.2, TLSv1.3, TLSv1.1 or TLSv1)", nullptr);
}

namespace {

/* The settings that are one text (a file, for a path one, is taken below
 * the server root), by directive, each with where its directive stands:
 * they are checked when the contexts are made, after the read. */
struct text_setting {
    const char *directive;
    const char *ostrel_tls_conf::*value;
    const char *ostrel_tls_conf::*at;
    bool path;
};
const text_setting k_text_settings[] = {
    {"TLSCiphers", &ostrel_tls_conf::ciphers, &ostrel_tls_conf::ciphers_at, false},
    {"TLSCipherSuites", &ostrel_tls_conf::suites, &ostrel_tls_conf::suites_at, false},
    {"TLSGroups", &ostrel_tls_conf::groups, &ostrel_tls_conf::groups_at, false},
    {"TLSClientCA", &ostrel_tls_conf::client_ca, &ostrel_tls_conf::client_ca_at, true},
    {"TLSStaplingFile", &ostrel_tls_conf::stapling_file, &ostrel_tls_conf::stapling_at, true}};

} // namespace

// Serves all the directives in k_text_settings, told apart by the name in cmd->cmd. A new text
// setting needs a row in that table, which ostrel_tls_merge walks as well, so its inheritance
// comes with the row.
const char *ostrel_tls_set_text(cmd_parms *cmd, void *, const char *arg) {
    for (const text_setting &t : k_text_settings) {
        if (strcmp(cmd->cmd->name, t.directive) != 0)
            continue;
        ostrel_tls_conf *conf = conf_for(cmd);
        // The member pointers pick the field, and its place is stored with it so that a later
        // error names this directive. A repeated directive replaces both.
        conf->*t.value =
            t.path ? ostrel_server_root_relative(cmd->pool, arg) : ostrel_pstrdup(cmd->pool, arg);
        conf->*t.at = where_of(cmd);
        return nullptr;
    }
    return ostrel_pstrcat(cmd->pool, cmd->cmd->name, ": not a TLS text setting", nullptr);
}

const char *ostrel_tls_set_verify(cmd_parms *cmd, void *, const char *arg) {
    ostrel_tls_conf *conf = conf_for(cmd);
    if (strcasecmp(arg, "none") == 0)
        conf->verify = OSTREL_TLS_VERIFY_NONE;
    else if (strcasecmp(arg, "optional") == 0)
        conf->verify = OSTREL_TLS_VERIFY_OPTIONAL;
    else if (strcasecmp(arg, "require") == 0)
        conf->verify = OSTREL_TLS_VERIFY_REQUIRE;
    else
        return "TLSVerifyClient must be none, optional or require";
    conf->verify_at = where_of(cmd);
    return nullptr;
}

const char *ostrel_tls_set_verify_depth(cmd_parms *cmd, void *, const char *arg) {
    char *end = nullptr;
    long v = strtol(arg, &end, 10);
    // *end catches trailing text such as "3x", and a number too large for a long comes back from
    // strtol as LONG_MAX or LONG_MIN, which the range test refuses. Zero is refused because it
    // stands for "unset" in verify_depth.
    if (!*arg || *end || v < 1 || v > 100)
        return "TLSVerifyDepth must be a whole number from 1 to 100";
    conf_for(cmd)->verify_depth = (int)v;
    return nullptr;
}

// Handles three process-wide directives, told apart by cmd->info: "tickets", "lifetime", and
// anything else is the session cache size. The values go to ostrel_process_conf and are read by
// ostrel_tls_configure and build_ctx.
const char *ostrel_tls_set_global(cmd_parms *cmd, void *, const char *arg) {
    if (const char *err = ostrel_check_cmd_context(cmd, GLOBAL_ONLY))
        return err;
    const char *what = static_cast<const char *>(cmd->info);
    // On is stored as 1 and Off as -1, leaving 0 for "not given". Since build_ctx turns tickets
    // off only for a negative value, they are on by default.
    if (strcmp(what, "tickets") == 0) {
        if (strcasecmp(arg, "on") == 0)
            ostrel_process_conf.tls_tickets = 1;
        else if (strcasecmp(arg, "off") == 0)
            ostrel_process_conf.tls_tickets = -1;
        else
            return "TLSSessionTickets must be On or Off";
        return nullptr;
    }
    char *end = nullptr;
    long v = strtol(arg, &end, 10);
    if (strcmp(what, "lifetime") == 0) {
        if (!*arg || *end || v < 60 || v > 7 * 86400)
            return "TLSTicketKeyLifetime must be a number of seconds from 60 to 604800";
        ostrel_process_conf.tls_ticket_lifetime = v;
        return nullptr;
    }
    if (!*arg || *end || v < 0 || v > 10000000)
        return "TLSSessionCache must be a number of sessions from 0 to 10000000";
    // Zero is a valid value here and turns the cache off in build_ctx.
    ostrel_process_conf.tls_session_cache = v;
    return nullptr;
}

// Works out a virtual host's settings from the main server's (base) and its own (add). When one
// side is missing the other is returned itself, not a copy, so several servers may point at one
// structure and then share the single context built for it.
extern "C" ostrel_tls_conf *ostrel_tls_merge(pool *p, ostrel_tls_conf *base, ostrel_tls_conf *add) {
    if (!add)
        return base;
    if (!base)
        return add;
    ostrel_tls_conf *m = static_cast<ostrel_tls_conf *>(ostrel_pcalloc(p, sizeof(ostrel_tls_conf)));
    *m = *add;
    // The merged settings need a context of their own; ostrel_tls_configure skips any structure
    // whose ctx is already set.
    m->ctx = nullptr;
    // The list is inherited whole or not at all: a host that names one certificate gets none of
    // the main server's.
    if (!m->certs)
        m->certs = base->certs;
    if (!m->protocols)
        m->protocols = base->protocols;
    // The place travels with the value, so a complaint about an inherited verify mode points at
    // the directive that set it. If the base is unset too, the value stays -1, which build_ctx
    // treats like none.
    if (m->verify < 0) {
        m->verify = base->verify;
        m->verify_at = base->verify_at;
    }
    if (!m->verify_depth)
        m->verify_depth = base->verify_depth;
    /* an inherited setting's errors point at the main server's directive */
    for (const text_setting &t : k_text_settings) {
        if (!(add->*t.value)) {
            m->*t.value = base->*t.value;
            m->*t.at = base->*t.at;
        }
    }
    return m;
}

// Falls back to listen_ctx for an unknown server or one without a context. Callers that pass a
// null listen_ctx use the function to ask whether a server has a context of its own.
SSL_CTX *ostrel_tls_ctx_of(const server_rec *s, SSL_CTX *listen_ctx) {
    if (s) {
        const core_server_config *sc = ostrel_core_srv_conf(s);
        if (sc && sc->tls && sc->tls->ctx)
            return sc->tls->ctx;
    }
    return listen_ctx;
}

/* ---- session ticket keys ---- */

namespace {

// One set of ticket secrets. The name travels in the clear inside each ticket and tells
// ticket_key_cb which key sealed it; aes encrypts the ticket and hmac authenticates it.
struct ticket_key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    long long born; /* monotonic seconds; 0: empty slot */
};

// Lives in shared memory, so it must hold no pointers into one process's own memory. The lock
// guards the keys once g_store is published.
struct ticket_store {
    pthread_mutex_t lock;
    ticket_key keys[3]; /* [0] seals new tickets; [1], [2] still open old ones */
};

ticket_store *g_store;
// A plain per-process variable, unlike the keys: it is set when the configuration is read, and
// forked workers inherit the value.
long g_lifetime = k_default_ticket_lifetime;

// The monotonic clock is the same for all processes of the machine, so a birth time written by one
// worker can be compared in another, and setting the wall clock neither ages nor revives a key.
long long now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec;
}

// On failure the structure may be partly filled and born is not set, so the caller must drop it.
// Both callers do: ensure_store unmaps the region and rotate_if_due returns without installing the
// key.
bool make_key(ticket_key *k) {
    if (RAND_bytes(k->name, sizeof k->name) != 1 || RAND_bytes(k->aes, sizeof k->aes) != 1 ||
        RAND_bytes(k->hmac, sizeof k->hmac) != 1)
        return false;
    k->born = now_s();
    return true;
}

/* The region, made once per process tree (in the master). */
const char *ensure_store() {
    // A restart's read finds the region here and keeps its keys, so tickets given out before the
    // restart still open.
    if (g_store)
        return nullptr;
    void *m = mmap(nullptr, sizeof(ticket_store), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return "could not map memory for the TLS session ticket keys";
    ticket_store *st = static_cast<ticket_store *>(m);
    memset(st, 0, sizeof *st);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Process-shared because the workers lock the same mutex through the shared mapping; robust so
    // that a worker killed while holding it does not block the others for good.
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&st->lock, &a);
    pthread_mutexattr_destroy(&a);
    if (!make_key(&st->keys[0])) {
        munmap(m, sizeof(ticket_store));
        return "could not make a TLS session ticket key (no randomness)";
    }
    /* never in a core dump */
    madvise(m, sizeof(ticket_store), MADV_DONTDUMP);
    // Published last, once the lock and the first key are ready. A failure above leaves g_store
    // null, and a later read can try again.
    g_store = st;
    return nullptr;
}

void store_lock() {
    // With EOWNERDEAD the caller does hold the lock, but the mutex must be marked consistent
    // before it is unlocked, or it becomes unusable for every process.
    if (pthread_mutex_lock(&g_store->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&g_store->lock); /* a process died holding it */
}

/* Makes a new sealing key when the current one has lived its time, and
 * wipes keys past the last one still accepted. Under the lock. */
void rotate_if_due(long long now) {
    ticket_key *k = g_store->keys;
    // The age is tested under the lock, so only one process rotates. Another that waited meanwhile
    // has a "now" taken earlier, finds the new key's age near or below zero and leaves it alone.
    if (now - k[0].born < g_lifetime)
        return;
    ticket_key fresh;
    if (!make_key(&fresh))
        return; /* keep sealing with the old key rather than none */
    // The key shifted out is wiped, then the others move down one place. With a lifetime of 3600
    // and steady traffic, a key born at 0 seals until 3600, sits in slot 1 until 7200 and in slot
    // 2 until 10800, when it is overwritten.
    OPENSSL_cleanse(&k[2], sizeof k[2]);
    k[2] = k[1];
    k[1] = k[0];
    k[0] = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
    // Matters after a quiet spell, since keys rotate only when a ticket is sealed. If the next
    // rotation comes at 12000, the key born at 0 has just moved to slot 1 at an age above 10800,
    // and is wiped. Wiping zeroes born as well, which marks the slot empty.
    for (int i = 1; i < 3; i++)
        if (k[i].born && now - k[i].born >= 3 * g_lifetime)
            OPENSSL_cleanse(&k[i], sizeof k[i]);
}

// Gives OpenSSL's MAC context the ticket's 32-byte HMAC key and the SHA-256 digest. The parameter
// list must end with the construct_end entry, and a length of 0 for the digest name means it is
// measured as a C string.
bool init_hmac(EVP_MAC_CTX *hctx, unsigned char *key) {
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_octet_string("key", key, 32);
    params[1] = OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA256"), 0);
    params[2] = OSSL_PARAM_construct_end();
    return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

/* The tickets' cipher, fetched once rather than looked up per ticket. */
const EVP_CIPHER *ticket_cipher() {
    // A static local is initialised once per process, even with several threads arriving together.
    // If the fetch fails, the built-in cipher object is used instead.
    static EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return fetched ? fetched : EVP_aes_256_cbc();
}

// OpenSSL calls this to seal a ticket (enc set) or to open one. It picks a key under the lock,
// then sets up the cipher and the MAC. Results: 1 go on, 2 opened but send a fresh ticket, 0 no
// ticket or not recognised, negative for an error.
int ticket_key_cb(SSL *, unsigned char name[16], unsigned char *iv, EVP_CIPHER_CTX *cctx,
                  EVP_MAC_CTX *hctx, int enc) {
    if (!g_store)
        return 0;
    ticket_key k;
    long long now = now_s();
    int rc = 1;
    store_lock();
    if (enc) {
        rotate_if_due(now);
        // The key is copied so that the lock is held only for the lookup; the random bytes and
        // cipher setup below run without it. The copy is wiped before the function returns.
        k = g_store->keys[0];
    } else {
        int found = -1;
        // The age is checked here as well as in rotate_if_due, because a server that seals nothing
        // never rotates and would otherwise go on opening tickets with keys past three lifetimes.
        for (int i = 0; i < 3 && found < 0; i++)
            if (g_store->keys[i].born && memcmp(g_store->keys[i].name, name, 16) == 0 &&
                now - g_store->keys[i].born < 3 * g_lifetime)
                found = i;
        if (found < 0) {
            pthread_mutex_unlock(&g_store->lock);
            return 0; /* unknown or expired: a full handshake */
        }
        k = g_store->keys[found];
        /* a ticket sealed with an older key is replaced by a fresh one */
        rc = found == 0 ? 1 : 2;
    }
    pthread_mutex_unlock(&g_store->lock);
    if (enc) {
        // The key's name and a new random IV go out with the ticket; the name is what the search
        // above matches when the ticket comes back.
        memcpy(name, k.name, 16);
        if (RAND_bytes(iv, 16) != 1 ||
            EVP_EncryptInit_ex(cctx, ticket_cipher(), nullptr, k.aes, iv) != 1)
            rc = -1;
    } else if (EVP_DecryptInit_ex(cctx, ticket_cipher(), nullptr, k.aes, iv) != 1) {
        rc = -1;
    }
    if (rc > 0 && !init_hmac(hctx, k.hmac))
        rc = -1;
    OPENSSL_cleanse(&k, sizeof k);
    return rc;
}

/* ---- handshake callbacks ---- */

int alpn_cb(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
            unsigned int inlen, void *) {
    // ALPN wire form: each name follows its length byte. The array has 13 bytes with the final
    // NUL, so the full list is 12 long; skipping the 3 bytes of "\x02h2" leaves 9 for http/1.1
    // alone. It is static because the chosen pointer may point into it after the return.
    static const unsigned char with_h2[] = "\x02h2\x08http/1.1";
    const unsigned char *ours = with_h2 + 3;
    unsigned ours_len = sizeof with_h2 - 4;
    if (ostrel_h2_enabled(1)) {
        ours = with_h2;
        ours_len = sizeof with_h2 - 1;
    }
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL; /* no protocol in common (RFC 7301) */
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

int status_cb(SSL *ssl, void *arg) {
    const ostrel_tls_conf *conf = static_cast<const ostrel_tls_conf *>(arg);
    if (!conf || !conf->ocsp)
        return SSL_TLSEXT_ERR_NOACK;
    // OpenSSL takes ownership of the buffer given to SSL_set_tlsext_status_ocsp_resp and frees it
    // with the session, so each handshake needs its own copy. Without a response or memory the
    // handshake simply goes on unstapled.
    unsigned char *copy = static_cast<unsigned char *>(OPENSSL_memdup(conf->ocsp, conf->ocsp_len));
    if (!copy)
        return SSL_TLSEXT_ERR_NOACK;
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, conf->ocsp_len);
    return SSL_TLSEXT_ERR_OK;
}

/* The host name of the server_name extension, lower-cased into out;
 * false when there is none or it is malformed. */
bool sni_of(SSL *ssl, char *out, size_t outsz) {
    const unsigned char *p;
    size_t len;
    if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 5)
        return false;
    size_t list = ((size_t)p[0] << 8) | p[1];
    if (list + 2 != len || p[2] != TLSEXT_NAMETYPE_host_name)
        return false;
    size_t n = ((size_t)p[3] << 8) | p[4];
    // The name must lie within the extension and leave room in out for the closing NUL, so a
    // 256-byte buffer takes names up to 255 bytes.
    if (n == 0 || n + 5 > len || n >= outsz)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = p[5 + i];
        // Limits the name to host name characters, which also keeps out an embedded NUL that would
        // cut the text short for the virtual host lookup.
        if (!(isalnum(ch) || ch == '-' || ch == '.' || ch == '_'))
            return false;
        out[i] = (char)tolower(ch);
    }
    out[n] = '\0';
    return true;
}

/* Moves a session to the context of another server: its certificates,
 * client checks, protocols and ciphers. */
void switch_ctx(SSL *ssl, SSL_CTX *ctx) {
    // This call changes the certificates, but settings copied into the session when it was created
    // stay as they were, so the ones below are carried over by hand. A new per-context setting may
    // need a line here too.
    SSL_set_SSL_CTX(ssl, ctx);
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
    SSL_set_verify_depth(ssl, SSL_CTX_get_verify_depth(ctx));
    // The exclusive or yields the bits that differ. Clearing them removes those only the session
    // had, and the next call adds those only the new context has, so the session ends with exactly
    // the context's options.
    SSL_clear_options(ssl, SSL_get_options(ssl) ^ SSL_CTX_get_options(ctx));
    SSL_set_options(ssl, SSL_CTX_get_options(ctx));
    SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(ctx));
    SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(ctx));
    const ostrel_tls_conf *conf = static_cast<const ostrel_tls_conf *>(SSL_CTX_get_app_data(ctx));
    if (conf) {
        // The same fallbacks as in build_ctx; the two places must agree, or a switched session
        // would offer other ciphers than its context.
        SSL_set_cipher_list(ssl, conf->ciphers ? conf->ciphers : k_default_ciphers);
        SSL_set_ciphersuites(ssl, conf->suites ? conf->suites : k_default_suites);
        if (conf->groups)
            SSL_set1_groups_list(ssl, conf->groups);
    }
}

// Runs before OpenSSL settles the version, cipher or certificate, which is why the protocols and
// ciphers can still be changed here. It returns success on every path: a missing, malformed or
// unmatched name keeps the listener's context and does not end the handshake.
int client_hello_cb(SSL *ssl, int *, void *) {
    ostrel_tls_conn *t = static_cast<ostrel_tls_conn *>(SSL_get_app_data(ssl));
    char name[256];
    if (!t || !t->c || !sni_of(ssl, name, sizeof name))
        return SSL_CLIENT_HELLO_SUCCESS; /* no name: the address's default host */
    server_rec *s = ostrel_vhost_by_name(t->c, name);
    SSL_CTX *ctx = ostrel_tls_ctx_of(s, t->listen_ctx);
    if (ctx && ctx != SSL_get_SSL_CTX(ssl))
        switch_ctx(ssl, ctx);
    return SSL_CLIENT_HELLO_SUCCESS;
}

/* The OpenSSL errors queued, as one text (and the queue emptied). */
std::string ssl_errors() {
    std::string out;
    unsigned long e;
    char buf[256];
    // Taking every error off the queue matters beyond the message: OpenSSL's queue is per thread,
    // and a leftover entry could be taken for the cause of a later failure.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        const char *reason = ERR_reason_error_string(e);
        out += reason ? reason : buf;
    }
    return out.empty() ? "unknown error" : out;
}

// Where to point an error: the setting's own directive if its place is known, else the server's
// first TLS directive.
const char *place(const char *at, const ostrel_tls_conf *conf) {
    return at ? at : (conf->where ? conf->where : "");
}

std::string at(const char *file, unsigned line) {
    return std::string(file ? file : "") + ":" + std::to_string(line) + ": ";
}

void free_ctx(void *data) {
    SSL_CTX_free(static_cast<SSL_CTX *>(data));
}

void free_ocsp(void *data) {
    OPENSSL_free(data);
}

/* The PEM key file must not be readable by every user of the machine. */
bool key_file_private(const ostrel_tls_cert &c, std::string *err) {
    struct stat st;
    if (stat(c.key_file, &st) != 0) {
        *err = at(c.conf_file, c.line) + "TLSCertificate: cannot read the key file " + c.key_file +
               ": " + strerror(errno);
        return false;
    }
    // Only the "others" read bit counts, so a group may have access: mode 0640 passes and 0644 is
    // refused.
    if (st.st_mode & S_IROTH) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        *err = at(c.conf_file, c.line) + "TLSCertificate: the key file " + c.key_file +
               " can be read by any user (mode " + mode + "); refusing it: chmod o-r " + c.key_file;
        return false;
    }
    return true;
}

/* A DER OCSP response whose status is "successful". */
bool load_ocsp(pool *p, ostrel_tls_conf *conf, std::string *err) {
    const char *where = place(conf->stapling_at, conf);
    FILE *f = fopen(conf->stapling_file, "rb");
    if (!f) {
        *err = std::string(where) + ": TLSStaplingFile: cannot open " + conf->stapling_file + ": " +
               strerror(errno);
        return false;
    }
    std::string data;
    char buf[4096];
    size_t n;
    // Reading stops once 1 MB (256 blocks of 4096 bytes) has been gathered. A longer response is
    // cut off there and then fails to parse below, so it is reported as not being DER.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 20))
        data.append(buf, n);
    fclose(f);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(data.data());
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(nullptr, &q, (long)data.size());
    // -1 marks data that did not parse, which is outside the range of real OCSP statuses and lets
    // the message tell the two cases apart.
    int status = resp ? OCSP_response_status(resp) : -1;
    OCSP_RESPONSE_free(resp);
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        ERR_clear_error();
        *err = std::string(where) + ": TLSStaplingFile: " + conf->stapling_file +
               (status < 0 ? " is not a DER OCSP response" : " is not a successful OCSP response");
        return false;
    }
    conf->ocsp = static_cast<unsigned char *>(OPENSSL_memdup(data.data(), data.size()));
    conf->ocsp_len = (long)data.size();
    // The response belongs to the pool and is freed with it. If the copy failed, ocsp stays null
    // and status_cb staples nothing; the configuration is still accepted.
    if (conf->ocsp)
        ostrel_register_cleanup(p, conf->ocsp, free_ocsp, ostrel_null_cleanup);
    return true;
}

int proto_version(int bit) {
    switch (bit) {
    case OSTREL_TLS_V10:
        return TLS1_VERSION;
    case OSTREL_TLS_V11:
        return TLS1_1_VERSION;
    case OSTREL_TLS_V12:
        return TLS1_2_VERSION;
    default:
        return TLS1_3_VERSION;
    }
}

/* Builds conf's context. */
bool build_ctx(pool *p, server_rec *s, ostrel_tls_conf *conf, unsigned index, std::string *err) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *err = std::string(conf->where) + ": cannot make a TLS context: " + ssl_errors();
        return false;
    }
    // Registered at once, so the error returns below need not free the context: the pool does.
    ostrel_register_cleanup(p, ctx, free_ctx, ostrel_null_cleanup);
    // Lets switch_ctx find the settings behind a context when it moves a session to it.
    SSL_CTX_set_app_data(ctx, conf);

    int protocols = conf->protocols ? conf->protocols : (OSTREL_TLS_V12 | OSTREL_TLS_V13);
    int low = 0, high = 0;
    // Walks the bits from oldest to newest, so low ends as the first one set and high as the last.
    // The default set of 12 gives low 4 (TLS 1.2) and high 8 (TLS 1.3).
    for (int bit = OSTREL_TLS_V10; bit <= OSTREL_TLS_V13; bit <<= 1)
        if (protocols & bit) {
            if (!low)
                low = bit;
            high = bit;
        }
    SSL_CTX_set_min_proto_version(ctx, proto_version(low));
    SSL_CTX_set_max_proto_version(ctx, proto_version(high));
    long opts = SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF;
#ifdef SSL_OP_ENABLE_KTLS
    opts |= SSL_OP_ENABLE_KTLS;
#endif
    /* a protocol left out between two chosen ones */
    if (low < OSTREL_TLS_V11 && high > OSTREL_TLS_V11 && !(protocols & OSTREL_TLS_V11))
        opts |= SSL_OP_NO_TLSv1_1;
    if (low < OSTREL_TLS_V12 && high > OSTREL_TLS_V12 && !(protocols & OSTREL_TLS_V12))
        opts |= SSL_OP_NO_TLSv1_2;
    if (ostrel_process_conf.tls_tickets < 0)
        opts |= SSL_OP_NO_TICKET;
    SSL_CTX_set_options(ctx, opts);
    // These modes fit the contract of ostrel_tls_send: a write may take just one record, and a
    // retry may pass the same bytes from another address. Releasing buffers saves memory on idle
    // connections.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    if (low <= OSTREL_TLS_V11)
        /* the old protocols need the old security level's signatures */
        SSL_CTX_set_security_level(ctx, 1);

    const char *ciphers = conf->ciphers ? conf->ciphers : k_default_ciphers;
    if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        *err = std::string(place(conf->ciphers_at, conf)) + ": TLSCiphers: no usable cipher in \"" +
               ciphers + "\"";
        ERR_clear_error();
        return false;
    }
    const char *suites = conf->suites ? conf->suites : k_default_suites;
    if (SSL_CTX_set_ciphersuites(ctx, suites) != 1) {
        *err = std::string(place(conf->suites_at, conf)) +
               ": TLSCipherSuites: no usable suite in \"" + suites + "\"";
        ERR_clear_error();
        return false;
    }
    if (conf->groups && SSL_CTX_set1_groups_list(ctx, conf->groups) != 1) {
        *err = std::string(place(conf->groups_at, conf)) + ": TLSGroups: no usable group in \"" +
               conf->groups + "\"";
        ERR_clear_error();
        return false;
    }
    if (strstr(ciphers, "DHE") || strstr(ciphers, "EDH"))
        SSL_CTX_set_dh_auto(ctx, 1);

    for (int i = 0; i < conf->certs->nelts; i++) {
        const ostrel_tls_cert &c = reinterpret_cast<ostrel_tls_cert *>(conf->certs->elts)[i];
        std::string here = at(c.conf_file, c.line) + "TLSCertificate: ";
        if (SSL_CTX_use_certificate_chain_file(ctx, c.chain_file) != 1) {
            *err = here + "cannot load the certificate chain " + c.chain_file + ": " + ssl_errors();
            return false;
        }
        // Checked before OpenSSL loads the key, so a key file open to every user stops the
        // configuration even if it is otherwise valid.
        if (!key_file_private(c, err))
            return false;
        bool loaded = SSL_CTX_use_PrivateKey_file(ctx, c.key_file, SSL_FILETYPE_PEM) == 1;
        // OpenSSL compares the key with the loaded certificate while loading it, so a mismatch
        // shows up as a load failure. That one reason is let through to the clearer message below.
        if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
            *err = here + "cannot load the key " + c.key_file + ": " + ssl_errors();
            return false;
        }
        // Also catches a key of another type than the certificate, such as an RSA key beside an EC
        // certificate: OpenSSL keeps a slot per key type, so the load itself can succeed.
        if (!loaded || SSL_CTX_check_private_key(ctx) != 1) {
            *err = here + "the key " + c.key_file + " does not match the certificate " +
                   c.chain_file + ": " + ssl_errors();
            return false;
        }
        // An expired certificate is only logged, so it does not keep the server from starting.
        X509 *x = SSL_CTX_get0_certificate(ctx);
        if (x && X509_cmp_current_time(X509_get0_notAfter(x)) < 0)
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, s,
                             "%s:%u: TLSCertificate: the certificate %s has expired", c.conf_file,
                             c.line, c.chain_file);
    }

    // Also true for a mode inherited from the main server; the CA file may be inherited or the
    // host's own.
    if (conf->verify > OSTREL_TLS_VERIFY_NONE) {
        if (!conf->client_ca) {
            *err = std::string(place(conf->verify_at, conf)) +
                   ": TLSVerifyClient needs TLSClientCA (the CAs client certificates come from)";
            return false;
        }
    }
    if (conf->client_ca) {
        if (SSL_CTX_load_verify_locations(ctx, conf->client_ca, nullptr) != 1) {
            *err = std::string(place(conf->client_ca_at, conf)) + ": TLSClientCA: cannot load " +
                   conf->client_ca + ": " + ssl_errors();
            return false;
        }
        // The file serves twice: above as the trusted CAs, here for the names sent to clients so
        // they can pick a fitting certificate. The context takes ownership of the list. If the
        // names cannot be read, only the hint is missing, and the error queue is emptied.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(conf->client_ca);
        if (names)
            SSL_CTX_set_client_CA_list(ctx, names);
        ERR_clear_error();
    }
    int mode = SSL_VERIFY_NONE;
    // Optional asks for a certificate and accepts a client that sends none, but one that is sent
    // must verify. Require also fails the handshake when none comes.
    if (conf->verify == OSTREL_TLS_VERIFY_OPTIONAL)
        mode = SSL_VERIFY_PEER;
    else if (conf->verify == OSTREL_TLS_VERIFY_REQUIRE)
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (conf->verify_depth)
        SSL_CTX_set_verify_depth(ctx, conf->verify_depth);

    /* a session resumes only with the server (and client checks) it began with */
    char sid[32];
    // All contexts seal tickets with the same shared keys, so this text is what ties a session to
    // its server. The index differs for each context built, and the text (at most 17 characters)
    // stays within OpenSSL's limit of 32 bytes.
    int sl = snprintf(sid, sizeof sid, "ostrel:%u", index);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<unsigned char *>(sid), (unsigned)sl);
    long cache = ostrel_process_conf.tls_session_cache;
    // Zero must switch the cache off by mode, since OpenSSL takes a cache size of 0 as unlimited.
    // The cache is OpenSSL's own and is held in each process, unlike the ticket keys.
    SSL_CTX_set_session_cache_mode(ctx, cache > 0 ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (cache > 0)
        SSL_CTX_sess_set_cache_size(ctx, cache);
    // Sessions live as long as a key seals, so with timely rotation a ticket expires before its
    // key does: at 3600, one sealed at second 3599 ends at 7199, while its key opens tickets until
    // 10800.
    SSL_CTX_set_timeout(ctx, g_lifetime);
    if (ostrel_process_conf.tls_tickets >= 0)
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb);

    // The callback gets no argument here; it finds the connection through the session's app data,
    // which must be set before the handshake starts.
    SSL_CTX_set_client_hello_cb(ctx, client_hello_cb, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, alpn_cb, nullptr);
    if (conf->stapling_file) {
        if (!load_ocsp(p, conf, err))
            return false;
        SSL_CTX_set_tlsext_status_cb(ctx, status_cb);
        SSL_CTX_set_tlsext_status_arg(ctx, conf);
    }
    conf->ctx = ctx;
    return true;
}

unsigned short port_of_listen(const listen_rec *lr) {
    if (lr->addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&lr->addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&lr->addr)->sin_port);
}

/* The context of a TLS listener's connections before any server name is
 * known: the first virtual host with a certificate bound to its port,
 * else the main server's, else one bound to any port. */
SSL_CTX *listener_default(server_rec *main_server, unsigned short port) {
    SSL_CTX *any_port = nullptr;
    for (server_rec *s = main_server->next; s; s = s->next) {
        // Passing no fallback makes servers without a context of their own come back null, so they
        // are skipped.
        SSL_CTX *ctx = ostrel_tls_ctx_of(s, nullptr);
        if (!s->is_virtual || !ctx)
            continue;
        for (server_addr_rec *a = s->addrs; a; a = a->next) {
            if (a->host_port == port)
                return ctx;
            if (a->host_port == 0 && !any_port)
                any_port = ctx;
        }
    }
    SSL_CTX *m = ostrel_tls_ctx_of(main_server, nullptr);
    return m ? m : any_port;
}

} // namespace

// Run once the configuration is read; returns null on success or a message from the pool. The
// order matters: the ticket store and g_lifetime come first because build_ctx uses them, and the
// listeners last because they choose among the finished contexts.
extern "C" const char *ostrel_tls_configure(pool *p, server_rec *main_server) {
    bool any_listener = false;
    for (listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next)
        any_listener |= lr->tls != 0;
    bool any_cert = false;
    for (server_rec *s = main_server; s; s = s->next) {
        const core_server_config *sc = ostrel_core_srv_conf(s);
        any_cert |= sc && sc->tls && sc->tls->certs;
    }
    // A certificate without a TLS listener still goes through the steps below, so a bad file is
    // reported even when nothing uses it yet.
    if (!any_listener && !any_cert)
        return nullptr;
    OPENSSL_init_ssl(0, nullptr);
    if (const char *e = ensure_store())
        return e;
    // Set afresh at each read, so removing the directive and restarting brings the default back.
    // Keys kept from before the restart are judged by the new lifetime.
    g_lifetime = ostrel_process_conf.tls_ticket_lifetime > 0
                     ? ostrel_process_conf.tls_ticket_lifetime
                     : k_default_ticket_lifetime;
    unsigned index = 0;
    for (server_rec *s = main_server; s; s = s->next) {
        core_server_config *sc = ostrel_core_srv_conf(s);
        // The test on ctx skips settings shared by several servers once the first of them has had
        // the context built.
        if (!sc || !sc->tls || !sc->tls->certs || sc->tls->ctx)
            continue;
        std::string err;
        if (!build_ctx(p, s, sc->tls, index++, &err))
            return ostrel_pstrdup(p, err.c_str());
    }
    for (listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next) {
        if (!lr->tls)
            continue;
        // Every TLS listener needs a context even when all its clients send a server name, since
        // the session is created before the ClientHello is read.
        lr->tls_ctx = listener_default(main_server, port_of_listen(lr));
        if (!lr->tls_ctx)
            return ostrel_psprintf(p,
                                   "%s:%u: Listen %s tls: no server on this port has a "
                                   "TLSCertificate",
                                   lr->conf_file, lr->line, lr->addr_text);
    }
    return nullptr;
}

// Compares the port alone: a TLS listener on one address makes the answer 1 for that port on all
// addresses.
extern "C" int ostrel_tls_port_is_tls(unsigned port) {
    for (const listen_rec *lr = ostrel_process_conf.listeners; lr; lr = lr->next)
        if (lr->tls && port_of_listen(lr) == port)
            return 1;
    return 0;
}
