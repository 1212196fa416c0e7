/*
 * The CGI variables: the common set (request headers as HTTP_*, the
 * server's and the client's facts) and the request's own set (method,
 * protocol, URI parts, script name and path info), filled into the
 * request's subprocess environment; and the "KEY=value" array a child
 * process gets from a table.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "request_private.h"

using namespace ostrel_request;

namespace {

/* "User-Agent" -> "HTTP_USER_AGENT"; other characters than letters and
 * digits become underscores, so no odd name reaches a child. */
char *http2env(pool *p, const char *name) {
    size_t n = strlen(name);
    char *out = static_cast<char *>(ostrel_palloc(p, n + 6));
    memcpy(out, "HTTP_", 5);
    for (size_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        out[5 + i] = isalnum(ch) ? static_cast<char>(toupper(ch)) : '_';
    }
    out[5 + n] = '\0';
    return out;
}

unsigned port_of(const struct sockaddr_storage *ss, const struct sockaddr_in *v4) {
    if (ss->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_port);
    if (ss->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(ss)->sin_port);
    return ntohs(v4->sin_port);
}

} // namespace

extern "C" {

void ostrel_add_common_vars(request_rec *r) {
    /* CGI code reads CONTENT_LENGTH bytes: a chunked body is read first
     * and given its length */
    ostrel_body_to_content_length(r);
    table *e = r->subprocess_env;
    conn_rec *c = r->connection;
    server_rec *s = r->server;
    const table_entry *h = reinterpret_cast<const table_entry *>(r->headers_in->a.elts);
    for (int i = 0; i < r->headers_in->a.nelts; ++i) {
        const char *k = h[i].key;
        if (!k || !h[i].val)
            continue;
        if (strcasecmp(k, "Content-Type") == 0)
            ostrel_table_setn(e, "CONTENT_TYPE", h[i].val);
        else if (strcasecmp(k, "Content-Length") == 0)
            ostrel_table_setn(e, "CONTENT_LENGTH", h[i].val);
        else if (strcasecmp(k, "Authorization") == 0 || strcasecmp(k, "Proxy-Authorization") == 0)
            continue; /* credentials are not handed to scripts */
        else if (strcasecmp(k, "Proxy") == 0)
            continue; /* HTTP_PROXY would steer the scripts' own HTTP clients */
        else if (strchr(k, '_'))
            continue; /* X_Foo would pass for X-Foo, past proxies that strip X-Foo */
        else
            ostrel_table_setn(e, http2env(r->pool, k), h[i].val);
    }
    /* A PATH already there (PerlSetEnv, a module) stays. */
    if (!ostrel_table_get(e, "PATH"))
        ostrel_table_setn(e, "PATH", "/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin");
    ostrel_table_setn(e, "SERVER_SIGNATURE", "");
    ostrel_table_setn(e, "SERVER_SOFTWARE", ostrel_get_server_version());
    ostrel_table_setn(e, "SERVER_NAME", ostrel_get_server_name(r));
    ostrel_table_setn(e, "SERVER_ADDR", c->local_ip ? c->local_ip : "");
    ostrel_table_setn(e, "SERVER_PORT", ostrel_psprintf(r->pool, "%u", ostrel_get_server_port(r)));
    const char *rhost = ostrel_get_remote_host(c, r->per_dir_config, REMOTE_HOST);
    if (rhost)
        ostrel_table_setn(e, "REMOTE_HOST", rhost);
    ostrel_table_setn(e, "REMOTE_ADDR", c->remote_ip ? c->remote_ip : "");
    ostrel_table_setn(e, "DOCUMENT_ROOT", ostrel_document_root(r));
    ostrel_table_setn(e, "SERVER_ADMIN", s && s->server_admin ? s->server_admin : "");
    if (r->filename)
        ostrel_table_setn(e, "SCRIPT_FILENAME", r->filename);
    ostrel_table_setn(
        e, "REMOTE_PORT",
        ostrel_psprintf(r->pool, "%u", port_of(&c->remote_addr_full, &c->remote_addr)));
    if (c->user)
        ostrel_table_setn(e, "REMOTE_USER", c->user);
    if (c->ap_auth_type)
        ostrel_table_setn(e, "AUTH_TYPE", c->ap_auth_type);
    const char *logname = ostrel_get_remote_logname(r);
    if (logname)
        ostrel_table_setn(e, "REMOTE_IDENT", logname);
    /* HTTPS and the TLS session's facts, on a secure connection */
    if (const ostrel_tls_fact *f = ostrel_conn_tls_facts(c))
        for (; f->env_name; f++)
            ostrel_table_setn(e, f->env_name, f->value);
    /* REDIRECT_ variables already in the table stay as they are. */
}

void ostrel_add_cgi_vars(request_rec *r) {
    table *e = r->subprocess_env;
    ostrel_table_setn(e, "GATEWAY_INTERFACE", "CGI/1.1");
    ostrel_table_setn(e, "SERVER_PROTOCOL", r->protocol ? r->protocol : "HTTP/1.0");
    ostrel_table_setn(e, "REQUEST_METHOD", r->method ? r->method : "GET");
    ostrel_table_setn(e, "QUERY_STRING", r->args ? r->args : "");
    ostrel_table_setn(e, "REQUEST_URI", r->unparsed_uri ? r->unparsed_uri : (r->uri ? r->uri : ""));

    const char *uri = r->uri ? r->uri : "";
    const char *pi = r->path_info ? r->path_info : "";
    size_t ul = strlen(uri), pl = strlen(pi);
    if (pl > 0 && pl <= ul && strcmp(uri + ul - pl, pi) == 0)
        ostrel_table_setn(e, "SCRIPT_NAME", ostrel_pstrndup(r->pool, uri, ul - pl));
    else
        ostrel_table_setn(e, "SCRIPT_NAME", uri);

    if (pl > 0) {
        ostrel_table_setn(e, "PATH_INFO", pi);
        /* PATH_TRANSLATED: the path info looked up as a URI. */
        request_rec *pa = ostrel_sub_req_lookup_uri(ostrel_escape_uri(r->pool, pi), r);
        if (pa && pa->filename)
            ostrel_table_setn(
                e, "PATH_TRANSLATED",
                ostrel_pstrcat(r->pool, pa->filename, pa->path_info ? pa->path_info : "", NULL));
        if (pa)
            ostrel_destroy_sub_req(pa);
    }
}

char **ostrel_create_environment(pool *p, table *t) {
    const table_entry *e = reinterpret_cast<const table_entry *>(t->a.elts);
    int n = t->a.nelts;
    char **env =
        static_cast<char **>(ostrel_palloc(p, sizeof(char *) * static_cast<size_t>(n + 1)));
    int j = 0;
    for (int i = 0; i < n; ++i) {
        if (!e[i].key)
            continue;
        std::string entry;
        for (const char *k = e[i].key; *k; ++k) {
            unsigned char ch = static_cast<unsigned char>(*k);
            entry += (isalnum(ch) || ch == '_') ? static_cast<char>(ch) : '_';
        }
        entry += '=';
        if (e[i].val)
            for (const char *v = e[i].val; *v; ++v)
                entry += (*v == '\r' || *v == '\n') ? ' ' : *v;
        env[j++] = ostrel_pstrndup(p, entry.data(), entry.size());
    }
    env[j] = nullptr;
    return env;
}

} // extern "C"
