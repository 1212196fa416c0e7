/*
 * Escaping and unescaping of URL text and path manipulation: percent
 * escapes for paths and path segments, HTML escapes, %XX decoding with the
 * checks request processing relies on (no "/" or NUL smuggled into a path
 * through an escape), and the path clean-up that removes "." and ".."
 * segments so no URI can climb above the root it starts from.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "ostrel/util.h"

namespace {

const char hex_digits[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
           c == '*' || c == '\'' || c == '(' || c == ')';
}

/* Characters a path segment may hold unescaped besides the unreserved ones. */
bool is_segment_safe(unsigned char c) {
    return is_unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' ||
           c == '$' || c == ',';
}

char *escape_with(pool *p, const char *s, bool keep_slash) {
    std::string out;
    out.reserve(std::strlen(s) * 3 / 2 + 1);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        if (is_segment_safe(*c) || (keep_slash && *c == '/')) {
            out += static_cast<char>(*c);
        } else {
            out += '%';
            out += hex_digits[*c >> 4];
            out += hex_digits[*c & 15];
        }
    }
    return ostrel_pstrndup(p, out.data(), out.size());
}

/* Decodes %XX in place. plus_space turns "+" into " "; forbid_slash makes
 * a decoded "/" count as bad. Returns OK, HTTP_BAD_REQUEST for a malformed
 * escape, HTTP_NOT_FOUND for a decoded "/" (when forbidden) or NUL. */
int unescape(char *url, bool plus_space, bool forbid_slash) {
    int found = 0;
    url[ostrel_percent_decode(url, std::strlen(url), url, plus_space, &found)] = '\0';
    if (found & OSTREL_PCT_BAD_ESCAPE)
        return HTTP_BAD_REQUEST;
    if ((found & OSTREL_PCT_NUL) || (forbid_slash && (found & OSTREL_PCT_SLASH)))
        return HTTP_NOT_FOUND;
    return OK;
}

bool is_scheme_char_for_url(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

} // namespace

/* The one HTML escaper: appends s (n bytes) to out (see
 * ostrel_escape_html_flags for the flags). */
void ostrel_append_html(std::string &out, const char *s, size_t n, int flags) {
    out.reserve(out.size() + n + 16);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            if (flags & OSTREL_HTML_QUOTES)
                out += "&#39;";
            else
                out += '\'';
            break;
        default:
            if ((flags & OSTREL_HTML_CONTROLS) && ((c < 0x20 && c != '\t') || c == 0x7f))
                out += '?';
            else
                out += static_cast<char>(c);
            break;
        }
    }
}

extern "C" {

char *ostrel_escape_path_segment(pool *p, const char *s) {
    return escape_with(p, s ? s : "", false);
}

char *ostrel_os_escape_path(pool *p, const char *path, int partial) {
    return escape_with(p, path ? path : "", partial != 0);
}

char *ostrel_escape_uri(pool *p, const char *path) {
    return escape_with(p, path ? path : "", true);
}

char *ostrel_escape_html_flags(pool *p, const char *s, int flags) {
    std::string out;
    ostrel_append_html(out, s ? s : "", std::strlen(s ? s : ""), flags);
    return ostrel_pstrndup(p, out.data(), out.size());
}

char *ostrel_escape_html(pool *p, const char *s) {
    return ostrel_escape_html_flags(p, s, 0);
}

size_t ostrel_percent_decode(const char *s, size_t n, char *out, int plus_space, int *found) {
    size_t o = 0;
    int seen = 0;
    for (size_t i = 0; i < n; ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < n && (hi = hex_value(s[i + 1])) >= 0 &&
            (lo = hex_value(s[i + 2])) >= 0) {
            char c = static_cast<char>(hi * 16 + lo);
            if (c == '\0')
                seen |= OSTREL_PCT_NUL;
            else if (c == '/')
                seen |= OSTREL_PCT_SLASH;
            out[o++] = c;
            i += 2;
        } else if (s[i] == '%') {
            seen |= OSTREL_PCT_BAD_ESCAPE;
            out[o++] = '%';
        } else if (plus_space && s[i] == '+') {
            out[o++] = ' ';
        } else {
            out[o++] = s[i];
        }
    }
    if (found)
        *found = seen;
    return o;
}

int ostrel_unescape_url(char *url) {
    return unescape(url, false, true);
}

/* Form data: "+" is a space and "/" may be escaped; a NUL is still refused
 * (HTTP_BAD_REQUEST) since it would cut the value short unseen. */
int ostrel_unescape_url_info(char *url) {
    int rc = unescape(url, true, false);
    return rc == OK ? OK : HTTP_BAD_REQUEST;
}

/* Rebuilds the path from its segments: empty and "." segments go, ".."
 * removes the segment before it and is dropped when there is none, so the
 * result never reaches above where the path starts. A leading "/" and a
 * trailing "/" (or a final "." or "..", which name a directory) stay. */
void ostrel_getparents(char *name) {
    if (!name || !*name)
        return;
    const bool absolute = name[0] == '/';
    std::vector<std::string> segs;
    bool trailing_dir = false;
    const char *c = name;
    while (*c) {
        const char *e = std::strchr(c, '/');
        size_t len = e ? static_cast<size_t>(e - c) : std::strlen(c);
        std::string seg(c, len);
        trailing_dir = (e != nullptr);
        if (seg == "..") {
            if (!segs.empty())
                segs.pop_back();
            trailing_dir = true;
        } else if (seg == ".") {
            trailing_dir = true;
        } else if (!seg.empty()) {
            segs.push_back(std::move(seg));
        }
        if (!e)
            break;
        c = e + 1;
    }
    std::string out;
    if (absolute)
        out += '/';
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i)
            out += '/';
        out += segs[i];
    }
    if (trailing_dir && !segs.empty())
        out += '/';
    /* the result is never longer than the input */
    std::memcpy(name, out.c_str(), out.size() + 1);
}

void ostrel_no2slash(char *name) {
    if (!name)
        return;
    char *w = name;
    for (const char *r = name; *r; ++r) {
        if (*r == '/' && w > name && w[-1] == '/')
            continue;
        *w++ = *r;
    }
    *w = '\0';
}

int ostrel_is_url(const char *u) {
    if (!u)
        return 0;
    const char *c = u;
    while (is_scheme_char_for_url(*c))
        ++c;
    return c > u && *c == ':';
}

char *ostrel_make_dirstr_parent(pool *p, const char *s) {
    const char *slash = s ? std::strrchr(s, '/') : nullptr;
    if (!slash)
        return ostrel_pstrdup(p, "");
    return ostrel_pstrndup(p, s, static_cast<size_t>(slash - s) + 1);
}

char *ostrel_make_full_path(pool *p, const char *dir, const char *f) {
    if (!dir)
        dir = "";
    if (!f)
        f = "";
    size_t n = std::strlen(dir);
    if (n > 0 && dir[n - 1] == '/') {
        while (*f == '/')
            ++f;
        return ostrel_pstrcat(p, dir, f, (char *)nullptr);
    }
    while (*f == '/')
        ++f;
    return ostrel_pstrcat(p, dir, "/", f, (char *)nullptr);
}

int ostrel_count_dirs(const char *path) {
    int n = 0;
    for (const char *c = path ? path : ""; *c; ++c)
        if (*c == '/')
            ++n;
    return n;
}

} // extern "C"
