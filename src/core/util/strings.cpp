/*
 * Small string helpers of the module interface: shell-style wildcard
 * matching without regard to case (used for host names and Files-style
 * patterns), lower-casing, character search, and looking up a token in an
 * HTTP list header such as Connection or Transfer-Encoding.
 *
 * Case folding is ASCII only, independent of the locale, as HTTP wants.
 */
#include "ostrel/util.h"

#include <cstring>

namespace {

inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool is_lws(char c) {
    return c == ' ' || c == '\t';
}

/* A list element's leading token: [begin, end). */
struct Token {
    const char *begin;
    const char *end;
};

bool token_is(const Token &t, const char *tok) {
    size_t n = static_cast<size_t>(t.end - t.begin);
    if (n == 0 || std::strlen(tok) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (ascii_lower(static_cast<unsigned char>(t.begin[i])) !=
            ascii_lower(static_cast<unsigned char>(tok[i])))
            return false;
    return true;
}

/* Reads the next comma-separated element of an HTTP list at *pos and returns
 * its leading token (before any ";parameters"); commas inside quoted strings
 * do not separate elements. Returns false at the end of the line. */
bool next_element(const char **pos, Token *out) {
    const char *s = *pos;
    if (!*s)
        return false;
    while (is_lws(*s))
        ++s;
    const char *begin = s;
    while (*s && *s != ',' && *s != ';' && *s != '"' && !is_lws(*s))
        ++s;
    out->begin = begin;
    out->end = s;
    /* Skip the rest of the element: parameters, quoted strings, spaces. */
    bool quoted = false;
    for (; *s; ++s) {
        if (quoted) {
            if (*s == '\\' && s[1])
                ++s;
            else if (*s == '"')
                quoted = false;
        } else if (*s == '"') {
            quoted = true;
        } else if (*s == ',') {
            break;
        }
    }
    *pos = *s ? s + 1 : s;
    return true;
}

} // namespace

extern "C" {

int ostrel_strcasecmp_match(const char *str, const char *exp) {
    /* Iterative glob with one backtrack point: on a mismatch after a '*',
     * let that star swallow one more character and retry. Linear in
     * practice, never exponential. */
    if (!str || !exp)
        return 1;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(exp);
    const unsigned char *star = nullptr, *star_s = nullptr;
    while (*s) {
        if (*e == '*') {
            star = ++e;
            star_s = s;
        } else if (*e == '?' || (*e && ascii_lower(*e) == ascii_lower(*s))) {
            ++e;
            ++s;
        } else if (star) {
            e = star;
            s = ++star_s;
        } else {
            return 1;
        }
    }
    while (*e == '*')
        ++e;
    return *e ? 1 : 0;
}

int ostrel_is_matchexp(const char *str) {
    if (!str)
        return 0;
    for (; *str; ++str)
        if (*str == '*' || *str == '?')
            return 1;
    return 0;
}

void ostrel_str_tolower(char *s) {
    if (!s)
        return;
    for (; *s; ++s)
        *s = static_cast<char>(ascii_lower(static_cast<unsigned char>(*s)));
}

int ostrel_ind(const char *s, char c) {
    if (!s)
        return -1;
    const char *hit = std::strchr(s, c);
    if (!hit || c == '\0')
        return -1;
    return static_cast<int>(hit - s);
}

int ostrel_find_token(pool *, const char *line, const char *tok) {
    if (!line || !tok)
        return 0;
    Token t;
    while (next_element(&line, &t))
        if (token_is(t, tok))
            return 1;
    return 0;
}

int ostrel_find_last_token(pool *, const char *line, const char *tok) {
    if (!line || !tok)
        return 0;
    Token t, last{nullptr, nullptr};
    while (next_element(&line, &t))
        if (t.end != t.begin)
            last = t;
    return last.begin ? token_is(last, tok) : 0;
}

} // extern "C"
