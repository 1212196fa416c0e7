/*
 * Validators and conditional requests: Content-Length, Last-Modified and
 * the modification time it is built from, ETags, and the evaluation of
 * If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the
 * order and with the comparisons HTTP/1.1 prescribes (strong comparison for
 * If-Match, weak for If-None-Match, dates only when no entity tag condition
 * of the same kind is present).
 */
#include <string.h>
#include <time.h>

#include <charconv>

#include "http_private.h"

namespace {

time_t request_now(const request_rec *r) {
    return r->request_time ? r->request_time : time(nullptr);
}

/* Whether the entity-tag list holds etag; weak compares the opaque parts
 * only, strong also needs both tags strong. */
bool etag_in_list(const char *list, const char *etag, bool weak) {
    bool etag_weak = etag[0] == 'W' && etag[1] == '/';
    const char *opaque = etag_weak ? etag + 2 : etag;
    size_t olen = strlen(opaque);
    if (!weak && etag_weak)
        return false;
    const char *s = list;
    while (*s) {
        while (*s == ' ' || *s == '\t' || *s == ',')
            s++;
        if (!*s)
            break;
        bool w = false;
        if (s[0] == 'W' && s[1] == '/') {
            w = true;
            s += 2;
        }
        const char *start = s;
        if (*s == '"') {
            s++;
            while (*s && *s != '"')
                s++;
            if (*s == '"')
                s++;
        } else {
            while (*s && *s != ',' && *s != ' ' && *s != '\t')
                s++;
        }
        size_t len = (size_t)(s - start);
        if ((weak || !w) && len == olen && memcmp(start, opaque, olen) == 0)
            return true;
        while (*s && *s != ',')
            s++;
    }
    return false;
}

bool is_star(const char *v) {
    while (*v == ' ' || *v == '\t')
        v++;
    if (*v != '*')
        return false;
    v++;
    while (*v == ' ' || *v == '\t')
        v++;
    return *v == '\0';
}

} // namespace

int ostrel_set_content_length(request_rec *r, long length) {
    if (length < 0) {
        r->clength = 0;
        ostrel_table_unset(r->headers_out, "Content-Length");
        return 0;
    }
    r->clength = length;
    char num[24];
    char *e = std::to_chars(num, num + sizeof num, length).ptr;
    ostrel_table_setn(r->headers_out, "Content-Length",
                      ostrel_pstrndup(r->pool, num, static_cast<size_t>(e - num)));
    return 0;
}

time_t ostrel_update_mtime(request_rec *r, time_t dependency_mtime) {
    if (dependency_mtime > r->mtime)
        r->mtime = dependency_mtime;
    return r->mtime;
}

void ostrel_set_last_modified(request_rec *r) {
    if (r->mtime <= 0)
        return;
    time_t now = request_now(r);
    time_t mod = r->mtime < now ? r->mtime : now;
    char *date = static_cast<char *>(ostrel_palloc(r->pool, 32));
    size_t n = ostrel_http_date(date, mod);
    date[n] = '\0';
    ostrel_table_setn(r->headers_out, "Last-Modified", date);
}

char *ostrel_make_etag(request_rec *r, int force_weak) {
    time_t mtime = r->finfo.st_mode != 0 ? r->finfo.st_mtime : r->mtime;
    /* A file changed within the last second may change again within the
     * same second without its validator changing: only a weak tag then. */
    bool weak = force_weak || request_now(r) - mtime <= 1;
    const char *prefix = weak ? "W/" : "";
    if (r->finfo.st_mode != 0 && !(r->vlist_validator && *r->vlist_validator)) {
        /* the usual tag of a file, formatted without printf */
        char tag[96];
        char *const end = tag + 80; /* room for the closing quote */
        char *e = tag;
        if (weak) {
            memcpy(e, "W/", 2);
            e += 2;
        }
        *e++ = '"';
        e = std::to_chars(e, end, (unsigned long)r->finfo.st_ino, 16).ptr;
        *e++ = '-';
        e = std::to_chars(e, end, (unsigned long)r->finfo.st_size, 16).ptr;
        *e++ = '-';
        e = std::to_chars(e, end, (unsigned long)mtime, 16).ptr;
        *e++ = '"';
        return ostrel_pstrndup(r->pool, tag, static_cast<size_t>(e - tag));
    }
    char *core;
    if (r->finfo.st_mode != 0)
        core = ostrel_psprintf(r->pool, "%lx-%lx-%lx", (unsigned long)r->finfo.st_ino,
                               (unsigned long)r->finfo.st_size, (unsigned long)mtime);
    else
        core = ostrel_psprintf(r->pool, "%lx", (unsigned long)mtime);
    if (r->vlist_validator && *r->vlist_validator)
        return ostrel_psprintf(r->pool, "%s\"%s;%s\"", prefix, core, r->vlist_validator);
    return ostrel_psprintf(r->pool, "%s\"%s\"", prefix, core);
}

void ostrel_set_etag(request_rec *r) {
    if (r->no_cache)
        return;
    ostrel_table_setn(r->headers_out, "ETag", ostrel_make_etag(r, 0));
}

int ostrel_meets_conditions(request_rec *r) {
    if (!ostrel_is_HTTP_SUCCESS(r->status) || r->no_local_copy)
        return OK;
    const char *etag = ostrel_table_get(r->headers_out, "ETag");
    time_t now = request_now(r);
    time_t mtime = r->mtime ? r->mtime : now;
    bool get_or_head = r->method_number == M_GET;

    const char *if_match = ostrel_table_get(r->headers_in, "If-Match");
    if (if_match) {
        if (!is_star(if_match) && (!etag || !etag_in_list(if_match, etag, false)))
            return HTTP_PRECONDITION_FAILED;
    } else {
        const char *ius = ostrel_table_get(r->headers_in, "If-Unmodified-Since");
        if (ius) {
            time_t t = ostrel_parseHTTPdate(ius);
            if (t != BAD_DATE && mtime > t)
                return HTTP_PRECONDITION_FAILED;
        }
    }

    const char *if_none = ostrel_table_get(r->headers_in, "If-None-Match");
    if (if_none) {
        if (is_star(if_none) || (etag && etag_in_list(if_none, etag, true)))
            return get_or_head ? HTTP_NOT_MODIFIED : HTTP_PRECONDITION_FAILED;
    } else if (get_or_head) {
        const char *ims = ostrel_table_get(r->headers_in, "If-Modified-Since");
        if (ims) {
            time_t t = ostrel_parseHTTPdate(ims);
            if (t != BAD_DATE && t <= now && mtime <= t)
                return HTTP_NOT_MODIFIED;
        }
    }
    return OK;
}
