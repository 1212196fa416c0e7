/*
 * The largest limits any server or section of the configuration sets: the
 * event loop gathers request heads and bodies up to them before a request
 * thread sees the request, so that only a request over every limit is
 * refused early, and each request is held to its own limits later.
 */
#include <algorithm>

#include "internal.h"

namespace {

/* The largest request head gathered whatever the limits say. */
constexpr size_t head_limit_cap = 2 * 1024 * 1024;

/* The largest LimitRequestBody of the configuration's sections, -1 when
 * one of them has none: the loop gathers no body larger than that. */
long long limit_of_sections(const array_header *secs, bool *unlimited) {
    long long most = 0;
    if (!secs)
        return 0;
    ostrel_conf_vector **v = reinterpret_cast<ostrel_conf_vector **>(secs->elts);
    for (int i = 0; i < secs->nelts; i++) {
        const core_dir_config *d = ostrel_core_dir_conf(v[i]);
        if (!d)
            continue;
        if (d->limit_req_body_set && d->limit_req_body == 0)
            *unlimited = true;
        if ((long long)d->limit_req_body > most)
            most = (long long)d->limit_req_body;
        long long inner = limit_of_sections(d->sec, unlimited);
        if (inner > most)
            most = inner;
    }
    return most;
}

} // namespace

extern "C" {

/* The largest request head the limits of any server allow: the request
 * line and every field at their limits, with their line ends, plus room
 * for one more longest line, so that a head over this is refused by the
 * thread from what is buffered (a line too long, or too many fields)
 * without waiting for more. The loop gathers heads up to this size. */
size_t ostrel_largest_head_limit(const server_rec *main_server) {
    size_t limit = 0;
    for (const server_rec *s = main_server; s; s = s->next) {
        size_t line = s->limit_req_line > 0 ? (size_t)s->limit_req_line : 8190;
        size_t field = s->limit_req_fieldsize > 0 ? (size_t)s->limit_req_fieldsize : 8190;
        if (s->limit_req_fields == 0)
            return head_limit_cap; /* any number of fields */
        size_t fields = s->limit_req_fields > 0 ? (size_t)s->limit_req_fields : 100;
        size_t longest = line > field ? line : field;
        size_t want = line + 2 + fields * (field + 2) + longest + 2 + 2;
        if (want > limit)
            limit = want;
    }
    if (limit == 0)
        limit = 65536;
    return limit < head_limit_cap ? limit : head_limit_cap;
}

long long ostrel_largest_body_limit(const server_rec *main_server) {
    bool unlimited = false;
    long long most = 0;
    for (const server_rec *s = main_server; s; s = s->next) {
        const core_dir_config *d = ostrel_core_dir_conf(s->lookup_defaults);
        if (!d || d->limit_req_body == 0)
            return -1;
        if ((long long)d->limit_req_body > most)
            most = (long long)d->limit_req_body;
        const core_server_config *sc = ostrel_core_srv_conf(s);
        if (sc) {
            long long a = limit_of_sections(sc->sec, &unlimited);
            long long b = limit_of_sections(sc->sec_url, &unlimited);
            most = std::max(most, std::max(a, b));
        }
    }
    return unlimited ? -1 : most;
}

} // extern "C"
