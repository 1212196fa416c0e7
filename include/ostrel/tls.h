/*
 * What a module may learn about a connection's transport security: whether
 * the client reached the server over TLS, and the facts of that session
 * (protocol, cipher, server name, the client certificate when one was
 * asked for). The facts are the ones handed to scripts as environment
 * variables, each also under a short lower-case key for APIs that present
 * them as a record.
 */
#ifndef OSTREL_TLS_PUBLIC_H
#define OSTREL_TLS_PUBLIC_H

#include "base.h"
#include "records.h"

OSTREL_EXTERN_C_BEGIN

/* One fact: its environment name ("SSL_PROTOCOL"), its short key
 * ("protocol") and its value. */
typedef struct ostrel_tls_fact {
    const char *env_name;
    const char *key;
    const char *value;
} ostrel_tls_fact;

/* 1 when c came over TLS (its handshake is done), else 0. */
OSTREL_API int ostrel_conn_is_secure(const conn_rec *c);
/* The facts of c's TLS session, ending with an entry whose env_name is
 * NULL; NULL for a plain connection. Computed once per connection and
 * kept in its pool. */
OSTREL_API const ostrel_tls_fact *ostrel_conn_tls_facts(conn_rec *c);

OSTREL_EXTERN_C_END

#endif
