/*
 * MIME typing: the type checker of the core (AddType, then the types file
 * named by TypesConfig, by file extension without regard to case;
 * directories get DIR_MAGIC_TYPE), SetHandler and AddHandler, the
 * DefaultType, and the loading of the types file.
 *
 * The types file is kept in the server's mime_types table, as modules may
 * read it, and also in a hash index built when it is loaded (at start-up,
 * on one thread), since a table lookup is a linear scan and the types file
 * has about a thousand extensions.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "request_private.h"

namespace ostrel_request {

namespace {

using type_index = std::unordered_map<std::string, const char *>;

/* One index per loaded table; built and dropped only while the
 * configuration is read, so request threads only read it. */
struct index_entry {
    const table *t;
    type_index *index;
};
std::vector<index_entry> &indexes() {
    static std::vector<index_entry> v;
    return v;
}

void drop_index(void *data) {
    const table *t = static_cast<const table *>(data);
    auto &v = indexes();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].t == t) {
            delete v[i].index;
            v.erase(v.begin() + static_cast<long>(i));
            return;
        }
    }
}

const type_index *find_index(const table *t) {
    for (const index_entry &e : indexes())
        if (e.t == t)
            return e.index;
    return nullptr;
}

/* A few types for when the types file is missing. */
const char *const builtin_types[][2] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"pdf", "application/pdf"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"wasm", "application/wasm"},
};

/* Lower-cases the extension into buf; false when it does not fit. */
bool lower_ext(const char *ext, size_t len, char *buf, size_t bufsize) {
    if (len + 1 > bufsize)
        return false;
    for (size_t i = 0; i < len; ++i)
        buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(ext[i])));
    buf[len] = '\0';
    return true;
}

} // namespace

int load_types_file(pool *p, table *t, const char *fname) {
    FILE *f = fopen(fname, "re");
    if (!f) {
        for (const auto &bt : builtin_types)
            ostrel_table_setn(t, bt[0], bt[1]);
    }
    int count = 0;
    if (f) {
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            char *c = line;
            while (isspace(static_cast<unsigned char>(*c)))
                ++c;
            if (*c == '#' || *c == '\0')
                continue;
            char *type = c;
            while (*c && !isspace(static_cast<unsigned char>(*c)))
                ++c;
            if (!*c)
                continue; /* a type without extensions */
            *c++ = '\0';
            const char *type_copy = ostrel_pstrdup(p, type);
            for (;;) {
                while (isspace(static_cast<unsigned char>(*c)))
                    ++c;
                if (!*c || *c == '#')
                    break;
                char *ext = c;
                while (*c && !isspace(static_cast<unsigned char>(*c)))
                    ++c;
                char save = *c;
                *c = '\0';
                ostrel_str_tolower(ext);
                ostrel_table_set(t, ext, type_copy);
                ++count;
                *c = save;
            }
        }
        fclose(f);
    }
    /* The index, replaced if this table had one. */
    drop_index(t);
    type_index *index = new type_index;
    const table_entry *e = reinterpret_cast<const table_entry *>(t->a.elts);
    for (int i = 0; i < t->a.nelts; ++i) {
        std::string k(e[i].key);
        for (char &ch : k)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        (*index)[k] = e[i].val;
    }
    indexes().push_back({t, index});
    ostrel_register_cleanup(p, t, drop_index, ostrel_null_cleanup);
    return f ? count : -1;
}

const char *lookup_mime_type(const core_server_config *sconf, const char *ext) {
    if (!sconf || !sconf->mime_types)
        return nullptr;
    const type_index *index = find_index(sconf->mime_types);
    if (!index)
        return ostrel_table_get(sconf->mime_types, ext);
    char buf[64];
    if (!lower_ext(ext, strlen(ext), buf, sizeof buf))
        return nullptr;
    auto it = index->find(buf);
    return it == index->end() ? nullptr : it->second;
}

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

const char *ostrel_default_type(request_rec *r) {
    if (r->notes && ostrel_table_get(r->notes, "no-default-type"))
        return "";
    core_dir_config *conf = dir_conf(r);
    if (conf && conf->ap_default_type && *conf->ap_default_type)
        return conf->ap_default_type;
    return "text/plain";
}

/* Fills only what is still unset, so a module's type checker that
 * declined after setting a field, and a redirect that kept its handler
 * (ostrel_internal_redirect_handler), keep theirs. */
int ostrel_core_find_type(request_rec *r) {
    core_dir_config *conf = dir_conf(r);
    bool keep_handler = r->handler != nullptr;
    if (r->finfo.st_mode && S_ISDIR(r->finfo.st_mode)) {
        if (!r->content_type)
            r->content_type = DIR_MAGIC_TYPE;
    } else if (r->filename) {
        core_server_config *sconf = srv_conf(r->server);
        if (sconf && !sconf->mime_types && ostrel_main_server)
            sconf = srv_conf(ostrel_main_server);
        const char *base = strrchr(r->filename, '/');
        base = base ? base + 1 : r->filename;
        /* Every extension counts ("a.html.gz"): the last type found wins,
         * and so does the last handler. The part before the first dot is
         * the name. */
        const char *dot = strchr(base, '.');
        const char *type = nullptr, *handler = nullptr;
        char key[72];
        while (dot) {
            const char *ext = dot + 1;
            const char *next = strchr(ext, '.');
            size_t len = next ? static_cast<size_t>(next - ext) : strlen(ext);
            if (len > 0 && len + 2 < sizeof key) {
                key[0] = '.';
                memcpy(key + 1, ext, len);
                key[len + 1] = '\0';
                const char *t = nullptr;
                if (conf && conf->add_types)
                    t = ostrel_table_get(conf->add_types, key);
                if (!t)
                    t = lookup_mime_type(sconf, key + 1);
                if (t)
                    type = t;
                if (conf && conf->add_handlers) {
                    const char *h = ostrel_table_get(conf->add_handlers, key);
                    if (h)
                        handler = h;
                }
            }
            dot = next;
        }
        if (type && !r->content_type)
            r->content_type = type;
        if (!keep_handler && handler && strcasecmp(handler, "none") != 0)
            r->handler = handler;
    }
    if (!keep_handler && conf && conf->handler) {
        if (strcasecmp(conf->handler, "none") == 0)
            r->handler = nullptr;
        else
            r->handler = conf->handler;
    }
    return OK;
}

} // extern "C"
