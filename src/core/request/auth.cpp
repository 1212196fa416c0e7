/*
 * Authentication and authorization helpers: the AuthType, AuthName,
 * Require and Satisfy settings of a request, Basic credentials, the
 * WWW-Authenticate challenge, and the core's own authorization check
 * ("Require valid-user" and "Require user NAME...").
 */
#include <string.h>
#include <strings.h>

#include <string>

#include "request_private.h"

using namespace ostrel_request;

namespace {

/* AuthType and AuthName: the value a handler set for r or a request that
 * leads to it, else the section's. */
const char *auth_setting(request_rec *r, const char *core_request_config::*value,
                         int core_request_config::*set, char *core_dir_config::*configured) {
    // The nearest request wins: the walk starts at r itself and goes on through override_parent,
    // so a value set on r hides one set on a request that led to it.
    for (const request_rec *q = r; q; q = override_parent(q)) {
        const core_request_config *c = request_conf(q, false);
        // The flag is tested, not the value: a handler that set a null value has still decided,
        // and null is returned instead of the section's setting.
        if (c && c->*set)
            return c->*value;
    }
    // Reached when no request in the chain carries an override; with no section record either, the
    // answer is null, which callers take as "not configured".
    core_dir_config *conf = dir_conf(r);
    return conf ? conf->*configured : nullptr;
}

/* Set for r alone (and the requests it leads to): the per-directory
 * record is shared by every request of its section. */
void set_auth_setting(request_rec *r, const char *core_request_config::*value,
                      int core_request_config::*set, const char *text) {
    // When no record can be had for r the setting is dropped without a report, as the function
    // returns nothing.
    if (core_request_config *c = request_conf(r, true)) {
        // The text is copied into r's pool, so the caller's buffer may go away afterwards.
        c->*value = text ? ostrel_pstrdup(r->pool, text) : nullptr;
        c->*set = 1;
    }
}

} // namespace

extern "C" {

const char *ostrel_auth_type(request_rec *r) {
    return auth_setting(r, &core_request_config::auth_type, &core_request_config::auth_type_set,
                        &core_dir_config::ap_auth_type);
}

const char *ostrel_auth_name(request_rec *r) {
    return auth_setting(r, &core_request_config::auth_name, &core_request_config::auth_name_set,
                        &core_dir_config::ap_auth_name);
}

void ostrel_set_auth_type(request_rec *r, const char *type) {
    set_auth_setting(r, &core_request_config::auth_type, &core_request_config::auth_type_set, type);
}

void ostrel_set_auth_name(request_rec *r, const char *name) {
    set_auth_setting(r, &core_request_config::auth_name, &core_request_config::auth_name_set, name);
}

const array_header *ostrel_requires(request_rec *r) {
    core_dir_config *conf = dir_conf(r);
    return conf ? conf->ap_requires : nullptr;
}

// SATISFY_NOSPEC stands for a request without a section record, so callers need no null check.
int ostrel_satisfies(request_rec *r) {
    core_dir_config *conf = dir_conf(r);
    return conf ? conf->satisfy : SATISFY_NOSPEC;
}

// Tells whether some Require line covers the request's method; it looks neither at the user nor at
// what the line demands.
int ostrel_some_auth_required(request_rec *r) {
    const array_header *reqs = ostrel_requires(r);
    if (!reqs)
        return 0;
    // A method number outside 0 to METHODS - 1 is counted as M_INVALID, which keeps the shift in
    // range. Number 2 gives 1 << 2 = 4, so a line with mask 6 applies and one with mask 3 does
    // not; mask 0 covers every method.
    int mmask =
        1 << (r->method_number >= 0 && r->method_number < METHODS ? r->method_number : M_INVALID);
    const require_line *lines = reinterpret_cast<const require_line *>(reqs->elts);
    for (int i = 0; i < reqs->nelts; ++i)
        if (lines[i].method_mask == 0 || (lines[i].method_mask & mmask))
            return 1;
    return 0;
}

// Basic goes to ostrel_note_basic_auth_failure, which sends other schemes back here. The two tests
// on the type are opposites, so the calls cannot loop. Without a type, or without a realm for
// another scheme, no challenge is set.
void ostrel_note_auth_failure(request_rec *r) {
    const char *type = ostrel_auth_type(r);
    if (type && strcasecmp(type, "Basic") == 0) {
        ostrel_note_basic_auth_failure(r);
        return;
    }
    if (type && ostrel_auth_name(r)) {
        /* Other schemes name their challenge after the type. */
        const char *v = ostrel_psprintf(r->pool, "%s realm=\"%s\"", type, ostrel_auth_name(r));
        // The type and realm go in unescaped here, unlike in the Basic case, so the finished value
        // is tested and left out when it does not pass.
        if (ostrel_header_is_safe("WWW-Authenticate", v))
            ostrel_table_setn(r->err_headers_out, "WWW-Authenticate", v);
    }
}

void ostrel_note_basic_auth_failure(request_rec *r) {
    const char *type = ostrel_auth_type(r);
    // A null type does not go back: a direct call without AuthType still yields a Basic challenge.
    if (type && strcasecmp(type, "Basic") != 0) {
        ostrel_note_auth_failure(r);
        return;
    }
    const char *name = ostrel_auth_name(r);
    std::string realm;
    // The realm ends up inside a quoted string: line breaks are dropped so they cannot end the
    // header, and quotes and backslashes get a backslash, so a"b becomes a\"b. A missing name
    // gives an empty realm.
    for (const char *c = name ? name : ""; *c; ++c) {
        if (*c == '\r' || *c == '\n')
            continue;
        if (*c == '"' || *c == '\\')
            realm += '\\';
        realm += *c;
    }
    ostrel_table_setn(r->err_headers_out, "WWW-Authenticate",
                      ostrel_pstrcat(r->pool, "Basic realm=\"", realm.c_str(), "\"", NULL));
}

// On OK, *pw and the connection's user are both set; on any other result *pw is null. DECLINED
// means the scheme is not Basic, a 500 that AuthName is missing, and a 401 that the challenge has
// already been noted.
int ostrel_get_basic_auth_pw(request_rec *r, const char **pw) {
    *pw = nullptr;
    const char *type = ostrel_auth_type(r);
    if (!type || strcasecmp(type, "Basic") != 0)
        return DECLINED;
    if (!ostrel_auth_name(r)) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "need AuthName: %s", r->uri);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    /* A sub-request or redirect asks the same question as its origin. */
    const char *auth = ostrel_table_get(r->headers_in, "Authorization");
    if (!auth) {
        ostrel_note_basic_auth_failure(r);
        return HTTP_UNAUTHORIZED;
    }
    while (*auth == ' ' || *auth == '\t')
        ++auth;
    // Reading auth[5] is within the string, as it is looked at only after five characters matched.
    // "Basic" alone has the terminator there and is refused, and so is "BasicX".
    if (strncasecmp(auth, "Basic", 5) != 0 || (auth[5] != ' ' && auth[5] != '\t')) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                          "client used wrong authentication scheme: %s", r->uri);
        ostrel_note_basic_auth_failure(r);
        return HTTP_UNAUTHORIZED;
    }
    auth += 5;
    while (*auth == ' ' || *auth == '\t')
        ++auth;
    char *decoded = ostrel_pbase64decode(r->pool, auth);
    // The first colon divides the two parts, so a password may contain colons but a user name may
    // not: "bob:a:b" gives user "bob" and password "a:b". Both stay in the one decoded buffer.
    char *colon = decoded ? strchr(decoded, ':') : nullptr;
    if (!colon) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                          "malformed Basic credentials: %s", r->uri);
        ostrel_note_basic_auth_failure(r);
        return HTTP_UNAUTHORIZED;
    }
    *colon = '\0';
    /* The user lives as long as the connection's request (its pool). */
    r->connection->user = decoded;
    r->connection->ap_auth_type = const_cast<char *>("Basic");
    *pw = colon + 1;
    return OK;
}

// Lines are alternatives: the first one that applies and matches grants access. Needs the
// connection's user filled in beforehand, as ostrel_get_basic_auth_pw does; a null user matches
// nothing.
int ostrel_core_check_auth(request_rec *r) {
    const array_header *reqs = ostrel_requires(r);
    if (!reqs || reqs->nelts == 0)
        return DECLINED;
    const char *user = r->connection->user;
    int mmask =
        1 << (r->method_number >= 0 && r->method_number < METHODS ? r->method_number : M_INVALID);
    const require_line *lines = reinterpret_cast<const require_line *>(reqs->elts);
    // These outlive the loop to tell apart three ways of not matching: no line covers the method,
    // some line has a word not known here, or the known lines all failed.
    bool applies = false, handled = false, unknown = false;
    for (int i = 0; i < reqs->nelts; ++i) {
        if (lines[i].method_mask != 0 && !(lines[i].method_mask & mmask))
            continue;
        applies = true;
        // A local cursor that the word readers advance, so the requirement pointer in the shared
        // section record stays put.
        const char *line = lines[i].requirement ? lines[i].requirement : "";
        char *word = ostrel_getword_white(r->pool, &line);
        if (strcasecmp(word, "valid-user") == 0) {
            handled = true;
            if (user)
                return OK;
        } else if (strcasecmp(word, "user") == 0) {
            handled = true;
            while (*line) {
                char *name = ostrel_getword_conf(r->pool, &line);
                // An empty name is skipped, so it cannot match an empty user name. The comparison
                // is case-sensitive, unlike that of the keywords.
                if (user && *name && strcmp(name, user) == 0)
                    return OK;
            }
        } else {
            unknown = true;
        }
    }
    // Lines exist but none covers this method, so it is open to everyone; a section with no lines
    // at all was declined above.
    if (!applies)
        return OK;
    // An unknown word outweighs a failed known one. With "user bob" and "group staff", user alice
    // fails the first, but the second cannot be judged here, so the result is DECLINED and not a
    // 401.
    if (unknown || !handled)
        return DECLINED;
    ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                      "access to %s failed, reason: user %s not allowed access", r->uri,
                      user ? user : "(none)");
    ostrel_note_auth_failure(r);
    return HTTP_UNAUTHORIZED;
}

} // extern "C"
