/*
 * The request cycle: a request read from a connection goes through every
 * phase in order (post-read, URI checks, translation, the walks, header
 * parsing, access control, typing, fix-ups, the content handler), errors
 * become responses (with ErrorDocument), the loggers run, and the
 * request's pool is destroyed on the serving thread so the cleanups
 * modules registered on it run there.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "request_private.h"
#include "status/scoreboard.h"

namespace ostrel_request {

/* Runs hook of every module in list order. The "all" kind stops at the
 * first result that is neither OK nor DECLINED (OK when all passed); the
 * "first" kind at the first that is not DECLINED (DECLINED when every
 * module declined). */
enum class hook_run { all, first };

template <hook_run Kind, typename Hook> static int run_hooks(request_rec *r, Hook hook) {
    for (module *m = ostrel_top_module(); m; m = m->next) {
        int (*fn)(request_rec *) = hook(m);
        if (!fn)
            continue;
        int rc = fn(r);
        if (rc == HTTP_OK)
            rc = OK; /* a status of success is success */
        if (rc != DECLINED && (Kind == hook_run::first || rc != OK))
            return rc;
    }
    return Kind == hook_run::first ? DECLINED : OK;
}

template <typename Hook> static int run_all(request_rec *r, Hook hook) {
    return run_hooks<hook_run::all>(r, hook);
}

template <typename Hook> static int run_first(request_rec *r, Hook hook) {
    return run_hooks<hook_run::first>(r, hook);
}

int run_post_read(request_rec *r) {
    return run_all(r, [](module *m) { return m->post_read_request; });
}

int run_header_parser(request_rec *r) {
    return run_all(r, [](module *m) { return m->header_parser; });
}

int run_type_checker(request_rec *r) {
    int rc = run_first(r, [](module *m) { return m->type_checker; });
    return rc == DECLINED ? OK : rc;
}

int run_fixups(request_rec *r) {
    return run_all(r, [](module *m) { return m->fixer_upper; });
}

void run_loggers(request_rec *r) {
    for (module *m = ostrel_top_module(); m; m = m->next)
        if (m->logger)
            m->logger(r);
}

/* Authentication then authorization, for a request that needs both. */
static int run_auth(request_rec *r) {
    int rc = run_first(r, [](module *m) { return m->check_user_id; });
    if (rc == DECLINED) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "configuration error: couldn't check user. No user file?: %s", r->uri);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (rc != OK)
        return rc;
    rc = run_first(r, [](module *m) { return m->auth_checker; });
    if (rc == DECLINED) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "configuration error: couldn't check access. No groups file?: %s",
                          r->uri);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    return rc;
}

int run_access_control(request_rec *r) {
    int access = run_all(r, [](module *m) { return m->access_checker; });
    if (ostrel_satisfies(r) == SATISFY_ANY) {
        if (access == OK)
            return OK;
        if (!ostrel_some_auth_required(r))
            return access;
        return run_auth(r);
    }
    if (access != OK)
        return access;
    if (ostrel_some_auth_required(r))
        return run_auth(r);
    return OK;
}

/* An absolute URI naming another server makes a proxy request: its uri
 * is the whole URI, for a module that proxies (the core refuses it). */
static void mark_proxy_request(request_rec *r) {
    const uri_components *u = &r->parsed_uri;
    if (!u->scheme || !u->hostname || r->proxyreq)
        return;
    if (ostrel_matches_request_vhost(r, u->hostname, u->port))
        return;
    r->proxyreq = 1;
    if (r->unparsed_uri && *r->unparsed_uri)
        r->uri = ostrel_pstrdup(r->pool, r->unparsed_uri);
}

/* The modules' phase probes (ostrel_register_phase_probe). */
std::mutex probe_lock;
std::vector<ostrel_phase_probe> probes;

bool a_module_holds_thread_in(request_rec *r, int phase) {
    std::lock_guard<std::mutex> g(probe_lock);
    for (ostrel_phase_probe probe : probes)
        if (probe(r, phase))
            return true;
    return false;
}

/* Whether r, about to run phase (its handler, or an earlier phase in
 * which a module would hold the thread), waits for its body off this
 * thread. Before the handler, only a request with a handler of its own
 * is worth inviting the body for: the server's file handlers never read
 * one, and a client that waits for 100 Continue need not send it to them.
 * Nothing on the thread may be held for the request yet (a module that
 * ran serial work keeps its resource until the request ends, see
 * ostrel_note_serial_work), and the stream must have invited the body. */
static bool park_for_body(request_rec *r, int phase) {
    if (!r->expecting_100 || r->main || r->prev || ostrel_serial_work_noted())
        return false;
    if (phase == OSTREL_PHASE_HANDLER ? !r->handler || !*r->handler
                                      : !a_module_holds_thread_in(r, phase))
        return false;
    return ostrel_stream_gather_invited(r, phase) != 0;
}

/* The phases before the handler, in order, one step each. */
static int post_read_step(request_rec *r) {
    if (r->prev || r->main)
        return OK;
    mark_proxy_request(r);
    return run_post_read(r);
}

static int translate_step(request_rec *r) {
    int rc;
    if ((rc = check_uri(r)) != OK)
        return rc;
    rc = ostrel_translate_name(r);
    if (rc != OK)
        return rc == DECLINED ? HTTP_INTERNAL_SERVER_ERROR : rc;
    if ((rc = directory_walk(r)) != OK || (rc = file_walk(r)) != OK)
        return rc;
    return location_walk(r);
}

static int (*const phase_steps[OSTREL_PHASE_HANDLER])(request_rec *) = {
    post_read_step,     /* OSTREL_PHASE_POST_READ */
    translate_step,     /* OSTREL_PHASE_TRANSLATE */
    run_header_parser,  /* OSTREL_PHASE_HEADER_PARSER */
    run_access_control, /* OSTREL_PHASE_ACCESS */
    run_type_checker,   /* OSTREL_PHASE_TYPE */
    run_fixups,         /* OSTREL_PHASE_FIXUPS */
};

/* Every phase from the URI checks to the fix-ups, from phase `from` on.
 * Returns OK (the handler is next), DONE or the HTTP status to answer
 * with. With `parked` (a connection's request), the request may stop
 * before a phase to wait for its body: *parked is then that phase. */
static int process_phases(request_rec *r, int from, int *parked) {
    for (int phase = from; phase < OSTREL_PHASE_HANDLER; ++phase) {
        if (parked && park_for_body(r, phase)) {
            *parked = phase;
            return OK;
        }
        int rc = phase_steps[phase](r);
        if (rc != OK)
            return rc;
    }
    return OK;
}

/* Every phase from the URI checks to the content handler. Returns OK,
 * DONE or the HTTP status to answer with. */
static int process_internal(request_rec *r) {
    int rc = process_phases(r, OSTREL_PHASE_POST_READ, nullptr);
    return rc == OK ? invoke_handler(r) : rc;
}

static void answer(request_rec *r, int rc) {
    if (rc != DONE && rc != OK && rc != HTTP_OK)
        ostrel_die(rc, r);
}

/* The explanation paragraph of the built-in body for status. */
static std::string error_text(request_rec *r, int status) {
    pool *p = r->pool;
    const char *uri = ostrel_escape_html(p, r->uri ? r->uri : "");
    const char *method = ostrel_escape_html(p, r->method ? r->method : "");
    std::string s;
    switch (status) {
    case HTTP_MOVED_PERMANENTLY:
    case HTTP_MOVED_TEMPORARILY:
    case HTTP_SEE_OTHER:
    case 307:
    case 308: {
        const char *loc = ostrel_table_get(r->headers_out, "Location");
        s = "The document has moved <A HREF=\"";
        s += ostrel_escape_html(p, loc ? loc : "");
        s += "\">here</A>.<P>\n";
        break;
    }
    case HTTP_USE_PROXY: {
        const char *loc = ostrel_table_get(r->headers_out, "Location");
        s = "This resource is only accessible through the proxy\n";
        s += ostrel_escape_html(p, loc ? loc : "");
        s += "<BR>\nYou will need to configure your client to use that proxy.<P>\n";
        break;
    }
    case HTTP_BAD_REQUEST:
        s = "Your browser sent a request that this server could not understand.<P>\n";
        break;
    case HTTP_UNAUTHORIZED:
        s = "This server could not verify that you are authorized to access the document\n"
            "requested. Either you supplied the wrong credentials (e.g., bad password), or "
            "your\nbrowser doesn't understand how to supply the credentials required.<P>\n";
        break;
    case HTTP_FORBIDDEN:
        s = std::string("You don't have permission to access ") + uri + "\non this server.<P>\n";
        break;
    case HTTP_NOT_FOUND:
        s = std::string("The requested URL ") + uri + " was not found on this server.<P>\n";
        break;
    case HTTP_METHOD_NOT_ALLOWED:
        s = std::string("The requested method ") + method + " is not allowed for the URL " + uri +
            ".<P>\n";
        break;
    case HTTP_NOT_ACCEPTABLE:
        s = std::string("An appropriate representation of the requested resource ") + uri +
            " could not be found on this server.<P>\n";
        break;
    case HTTP_REQUEST_TIME_OUT:
        s = "The server timed out waiting for the request.<P>\n";
        break;
    case HTTP_GONE:
        s = std::string("The requested resource<BR>") + uri +
            "<BR>\nis no longer available on this server and there is no forwarding "
            "address.\nPlease remove all references to this resource.<P>\n";
        break;
    case HTTP_LENGTH_REQUIRED:
        s = std::string("A request of the requested method ") + method +
            " requires a valid Content-length.<P>\n";
        break;
    case HTTP_PRECONDITION_FAILED:
        s = std::string("The precondition on the request for the URL ") + uri +
            " evaluated to false.<P>\n";
        break;
    case HTTP_REQUEST_ENTITY_TOO_LARGE:
        s = std::string("The requested resource<BR>") + uri +
            "<BR>\ndoes not allow request data with " + method +
            " requests, or the amount of data provided in\nthe request exceeds the capacity "
            "limit.<P>\n";
        break;
    case HTTP_REQUEST_URI_TOO_LARGE:
        s = "The requested URL's length exceeds the capacity\nlimit for this server.<P>\n";
        break;
    case HTTP_HEADER_FIELDS_TOO_LARGE:
        s = "Your browser sent a request whose header fields exceed\nthe limits of this "
            "server.<P>\n";
        break;
    case HTTP_UNSUPPORTED_MEDIA_TYPE:
        s = "The supplied request data is not in a format\nacceptable for processing by this "
            "resource.<P>\n";
        break;
    case HTTP_RANGE_NOT_SATISFIABLE:
        s = "None of the range-specifier values in the Range\nrequest-header field overlap "
            "the current extent\nof the selected resource.<P>\n";
        break;
    case HTTP_EXPECTATION_FAILED:
        s = "The expectation given in the Expect request-header\nfield could not be met by "
            "this server.<P>\n";
        break;
    case HTTP_NOT_IMPLEMENTED:
        s = std::string(method) + " to " + uri + " not supported.<P>\n";
        break;
    case HTTP_BAD_GATEWAY:
        s = "The proxy server received an invalid\nresponse from an upstream server.<P>\n";
        break;
    case HTTP_SERVICE_UNAVAILABLE:
        s = "The server is temporarily unable to service your\nrequest due to maintenance "
            "downtime or capacity\nproblems. Please try again later.<P>\n";
        break;
    case HTTP_GATEWAY_TIME_OUT:
        s = "The proxy server did not receive a timely response\nfrom the upstream "
            "server.<P>\n";
        break;
    case HTTP_VERSION_NOT_SUPPORTED:
        s = "The server does not support the HTTP protocol version used in the request.<P>\n";
        break;
    default: /* 500 and anything else */
        s = "The server encountered an internal error or\nmisconfiguration and was unable to "
            "complete\nyour request.<P>\nPlease contact the server administrator,\n ";
        s += ostrel_escape_html(p, r->server && r->server->server_admin ? r->server->server_admin
                                                                        : "[no address given]");
        s += " and inform them of the time the error occurred,\nand anything you might have "
             "done that may have\ncaused the error.<P>\n";
        break;
    }
    return s;
}

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

/* The end of a connection's request: the protocol's last bytes, the
 * loggers, the pool. Returns whether the connection may go on. */
static int end_connection_request(request_rec *r) {
    conn_rec *c = r->connection;
    ostrel_finalize_request_protocol(r);
    run_loggers(r);
    int keep = c->keepalive == 1 && !c->aborted && !(c->client && ostrel_stream_failed(c->client));
    ostrel_pool_destroy(r->pool);
    c->user = nullptr;
    c->ap_auth_type = nullptr;
    return keep;
}

int ostrel_process_connection_request(conn_rec *c) {
    /* The user of the last request lived in its pool. */
    c->user = nullptr;
    c->ap_auth_type = nullptr;
    request_rec *r = ostrel_read_request(c);
    if (!r)
        return 0;
    if (r->status != HTTP_OK) {
        /* A framing or limit error: answer it and close. */
        int status = r->status;
        r->status = HTTP_OK;
        c->keepalive = -1;
        ostrel_die(status, r);
        ostrel_finalize_request_protocol(r);
        run_loggers(r);
        ostrel_pool_destroy(r->pool);
        return 0;
    }
    int parked = -1;
    int rc = process_phases(r, OSTREL_PHASE_POST_READ, &parked);
    if (parked < 0 && rc == OK && park_for_body(r, OSTREL_PHASE_HANDLER))
        parked = OSTREL_PHASE_HANDLER;
    if (parked >= 0) {
        ostrel_scoreboard_request_parked();
        return OSTREL_REQUEST_GATHERING;
    }
    answer(r, rc == OK ? invoke_handler(r) : rc);
    return end_connection_request(r);
}

int ostrel_resume_connection_request(conn_rec *c) {
    int phase = OSTREL_PHASE_HANDLER;
    request_rec *r = ostrel_stream_take_gathered_request(c->client, &phase);
    if (!r)
        return 0;
    ostrel_scoreboard_request_resumed(r);
    if (ostrel_stream_gather_was_cut(r)) {
        answer(r, HTTP_REQUEST_TIME_OUT);
    } else {
        int rc = phase < OSTREL_PHASE_HANDLER ? process_phases(r, phase, nullptr) : OK;
        answer(r, rc == OK ? invoke_handler(r) : rc);
    }
    return end_connection_request(r);
}

void ostrel_register_phase_probe(ostrel_phase_probe probe) {
    std::lock_guard<std::mutex> g(probe_lock);
    if (probe && std::find(probes.begin(), probes.end(), probe) == probes.end())
        probes.push_back(probe);
}

void ostrel_unregister_phase_probe(ostrel_phase_probe probe) {
    std::lock_guard<std::mutex> g(probe_lock);
    probes.erase(std::remove(probes.begin(), probes.end(), probe), probes.end());
}

void ostrel_process_request(request_rec *r) {
    answer(r, process_internal(r));
}

void ostrel_die(int type, request_rec *r) {
    if (type == DONE || type == OK)
        return;
    int recursive_error = 0;
    const char *custom = nullptr;
    if (r->prev && r->prev->status != HTTP_OK && r->status != HTTP_OK) {
        /* An error while serving an ErrorDocument: report the first one. */
        recursive_error = type;
        while (r->prev && r->prev->status != HTTP_OK)
            r = r->prev;
        type = r->status;
    } else {
        custom = ostrel_response_code_string(r, ostrel_index_of_response(type));
    }
    r->status = type;

    conn_rec *c = r->connection;
    if (ostrel_status_drops_connection(type) && c)
        c->keepalive = -1;
    else if (type != HTTP_NOT_MODIFIED && type != HTTP_NO_CONTENT && c && c->keepalive != -1 &&
             !r->main) {
        if (ostrel_discard_request_body(r) != OK)
            c->keepalive = -1;
    }

    if (custom && custom[0] != '"' && !r->main) {
        if (ostrel_is_url(custom) && type == HTTP_UNAUTHORIZED) {
            /* A redirect would lose the challenge; the client must see it. */
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_WARNING | OSTREL_LOG_NOERRNO, r,
                              "cannot use a full URL in a 401 ErrorDocument directive --- "
                              "ignoring!");
        } else if (ostrel_is_url(custom)) {
            r->status = HTTP_MOVED_TEMPORARILY;
            ostrel_table_setn(r->headers_out, "Location", custom);
        } else if (custom[0] == '/') {
            r->no_local_copy = 1;
            ostrel_table_setn(r->subprocess_env, "REQUEST_METHOD", r->method);
            request_rec *n = redirect_request(custom, r, type);
            if (!n)
                return;
            if (n->method_number != M_GET) {
                n->method = "GET";
                n->method_number = M_GET;
            }
            ostrel_process_request(n);
            return;
        } else {
            recursive_error = HTTP_INTERNAL_SERVER_ERROR;
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                              "Invalid error redirection directive: %s", custom);
        }
    }
    ostrel_send_error_response(r, recursive_error);
}

void ostrel_send_error_response(request_rec *r, int recursive_error) {
    int status = r->status;
    if (r->main)
        return; /* a sub-request's error belongs to its caller */
    if (r->sent_bodyct) {
        /* The header is gone already; the body cannot change any more. */
        return;
    }
    const char *custom = recursive_error
                             ? nullptr
                             : ostrel_response_code_string(r, ostrel_index_of_response(status));

    if (!r->assbackwards && (status == HTTP_NOT_MODIFIED || status == HTTP_NO_CONTENT)) {
        /* No body: the validators and caching fields stay. */
        ostrel_table_unset(r->headers_out, "Content-Length");
        r->clength = 0;
        ostrel_send_http_header(r);
        return;
    }
    if (!r->assbackwards) {
        const char *location = ostrel_table_get(r->headers_out, "Location");
        const char *crange = status == HTTP_RANGE_NOT_SATISFIABLE
                                 ? ostrel_table_get(r->headers_out, "Content-Range")
                                 : nullptr;
        r->headers_out = ostrel_make_table(r->pool, 4);
        if (location && (ostrel_is_HTTP_REDIRECT(status) || status == HTTP_CREATED))
            ostrel_table_setn(r->headers_out, "Location", location);
        if (crange)
            ostrel_table_setn(r->headers_out, "Content-Range", crange);
        r->content_languages = nullptr;
        r->content_language = nullptr;
        r->content_encoding = nullptr;
        r->clength = 0;
        r->chunked = 0;
        if (status == HTTP_METHOD_NOT_ALLOWED || status == HTTP_NOT_IMPLEMENTED) {
            int allowed = r->allowed | (1 << M_OPTIONS);
            std::string list;
            for (int m = 0; m < M_INVALID; m++) {
                if (!(allowed & (1 << m)))
                    continue;
                if (!list.empty())
                    list += ", ";
                list += ostrel_method_names[m];
                if (m == M_GET)
                    list += ", HEAD";
            }
            ostrel_table_setn(r->headers_out, "Allow", ostrel_pstrdup(r->pool, list.c_str()));
        }
        if (ostrel_is_HTTP_INFO(status)) {
            ostrel_send_http_header(r);
            return;
        }
    }

    std::string body;
    if (custom && custom[0] == '"') {
        body = custom + 1;
    } else {
        const char *line = ostrel_get_status_line(status);
        if (!line)
            line = ostrel_psprintf(r->pool, "%d Unknown", status);
        const char *title = strchr(line, ' ');
        title = title ? title + 1 : line;
        body = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML><HEAD>\n<TITLE>";
        body += line;
        body += "</TITLE>\n</HEAD><BODY>\n<H1>";
        body += title;
        body += "</H1>\n";
        body += error_text(r, status);
        if (recursive_error) {
            body += "<P>Additionally, a ";
            const char *rline = ostrel_get_status_line(recursive_error);
            body += rline ? rline : ostrel_psprintf(r->pool, "%d", recursive_error);
            body += "\nerror was encountered while trying to use an ErrorDocument to handle the "
                    "request.\n";
        }
        body += "</BODY></HTML>\n";
    }
    if (!r->assbackwards) {
        r->content_type = "text/html; charset=iso-8859-1";
        ostrel_set_content_length(r, static_cast<long>(body.size()));
        ostrel_send_http_header(r);
    }
    if (!r->header_only)
        ostrel_rwrite(body.data(), static_cast<int>(body.size()), r);
}

} // extern "C"
