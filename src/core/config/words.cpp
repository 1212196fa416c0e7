/*
 * Word splitting for directive lines. ostrel_getword_conf understands
 * "double" and 'single' quoted words, where a backslash escapes the quote
 * character or a backslash; outside quotes a word ends at white space and
 * backslashes are kept, so regular expressions can be written unquoted.
 * Every function advances *line past the word and the separators after it.
 */
#include <cctype>
#include <cstring>

#include "config_private.h"

namespace {

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

extern "C" {

char *ostrel_getword_conf(pool *p, const char **line) {
    const char *s = *line;
    while (*s && is_space(*s))
        s++;
    if (!*s) {
        *line = s;
        return ostrel_pstrdup(p, "");
    }
    char *res;
    if (*s == '"' || *s == '\'') {
        char quote = *s++;
        const char *start = s;
        size_t n = 0;
        while (*s && *s != quote) {
            if (*s == '\\' && (s[1] == quote || s[1] == '\\'))
                s++;
            s++;
            n++;
        }
        res = static_cast<char *>(ostrel_palloc(p, n + 1));
        char *o = res;
        for (const char *q = start; q < s; q++) {
            if (*q == '\\' && (q[1] == quote || q[1] == '\\'))
                q++;
            *o++ = *q;
        }
        *o = '\0';
        if (*s == quote)
            s++;
    } else {
        const char *start = s;
        while (*s && !is_space(*s))
            s++;
        res = ostrel_pstrndup(p, start, static_cast<size_t>(s - start));
    }
    while (*s && is_space(*s))
        s++;
    *line = s;
    return res;
}

char *ostrel_getword_white(pool *p, const char **line) {
    const char *s = *line;
    const char *start = s;
    while (*s && !is_space(*s))
        s++;
    char *res = ostrel_pstrndup(p, start, static_cast<size_t>(s - start));
    while (*s && is_space(*s))
        s++;
    *line = s;
    return res;
}

char *ostrel_getword(pool *p, const char **line, char stop) {
    const char *s = *line;
    const char *end = strchr(s, stop);
    if (!end || stop == '\0')
        end = s + strlen(s);
    char *res = ostrel_pstrndup(p, s, static_cast<size_t>(end - s));
    s = end;
    if (stop != '\0')
        while (*s == stop)
            s++;
    *line = s;
    return res;
}

char *ostrel_getword_nc(pool *p, char **line, char stop) {
    const char *l = *line;
    char *res = ostrel_getword(p, &l, stop);
    *line = const_cast<char *>(l);
    return res;
}

} // extern "C"
