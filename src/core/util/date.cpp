/*
 * Time formatting and HTTP date parsing. The parser takes the three forms
 * HTTP allows (RFC 1123, RFC 850 and asctime) and computes the time with
 * its own calendar arithmetic, so neither the time zone nor the locale of
 * the process changes the result. Day and month names are written from our
 * own tables for the same reason wherever the format is fixed by protocol.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"
#include "ostrel/util.h"

namespace {

const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const day_long_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(long y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 1 && is_leap(y) ? 29 : d[m];
}

/* Days since 1970-01-01 of a proleptic Gregorian date (month 1..12). */
long days_from_civil(long y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* A small cursor over the date text. */
struct cursor {
    const char *s;

    bool lit(char c) {
        if (*s != c)
            return false;
        ++s;
        return true;
    }
    /* exactly n digits */
    bool digits(int n, int *out) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i])))
                return false;
            v = v * 10 + (s[i] - '0');
        }
        s += n;
        *out = v;
        return true;
    }
    bool month(int *out) {
        for (int i = 0; i < 12; ++i)
            if (std::strncmp(s, month_names[i], 3) == 0) {
                s += 3;
                *out = i;
                return true;
            }
        return false;
    }
    /* "HH:MM:SS" */
    bool clock(int *h, int *m, int *sec) {
        return digits(2, h) && lit(':') && digits(2, m) && lit(':') && digits(2, sec);
    }
    bool gmt() {
        if (std::strncmp(s, "GMT", 3) == 0 || std::strncmp(s, "UTC", 3) == 0) {
            s += 3;
            return true;
        }
        return false;
    }
    /* Only space may follow, or a ";" parameter some old clients append. */
    bool end() {
        while (*s == ' ' || *s == '\t')
            ++s;
        return *s == '\0' || *s == ';';
    }
};

time_t make_time(long year, int mon, int mday, int h, int m, int sec) {
    if (year < 1970 || year > 9999 || mon < 0 || mon > 11 || mday < 1 ||
        mday > days_in_month(year, mon) || h > 23 || m > 59 || sec > 60)
        return BAD_DATE;
    long days = days_from_civil(year, mon + 1, mday);
    long long t = static_cast<long long>(days) * 86400 + h * 3600 + m * 60 + sec;
    if (sizeof(time_t) < 8 && t > 0x7fffffffLL)
        return BAD_DATE;
    return static_cast<time_t>(t);
}

/* The weekday name at the start: the short form, or the long one when
 * long_ok. Returns false when none fits. */
bool weekday(cursor &c, bool long_ok, bool *was_long) {
    for (int i = 0; i < 7; ++i) {
        size_t n = std::strlen(day_long_names[i]);
        if (long_ok && std::strncmp(c.s, day_long_names[i], n) == 0) {
            c.s += n;
            *was_long = true;
            return true;
        }
    }
    for (int i = 0; i < 7; ++i)
        if (std::strncmp(c.s, day_names[i], 3) == 0) {
            c.s += 3;
            *was_long = false;
            return true;
        }
    return false;
}

/* The ctime-like form of the local time (the HTTP date is
 * ostrel_http_date's). */
void format_clock(char *buf, size_t n, const struct tm &tm) {
    std::snprintf(buf, n, "%s %s %02d %02d:%02d:%02d %04d", day_names[tm.tm_wday % 7],
                  month_names[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
}

} // namespace

extern "C" {

time_t ostrel_parseHTTPdate(const char *date) {
    if (!date)
        return BAD_DATE;
    cursor c{date};
    while (*c.s == ' ' || *c.s == '\t')
        ++c.s;
    bool was_long = false;
    if (!weekday(c, true, &was_long))
        return BAD_DATE;
    int mday, mon, h, m, sec;
    if (c.lit(',')) {
        if (!c.lit(' '))
            return BAD_DATE;
        if (!c.digits(2, &mday))
            return BAD_DATE;
        if (c.lit(' ')) {
            /* RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT" */
            int year;
            if (!c.month(&mon) || !c.lit(' ') || !c.digits(4, &year) || !c.lit(' ') ||
                !c.clock(&h, &m, &sec) || !c.lit(' ') || !c.gmt() || !c.end())
                return BAD_DATE;
            return make_time(year, mon, mday, h, m, sec);
        }
        if (c.lit('-')) {
            /* RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" */
            int yy;
            if (!c.month(&mon) || !c.lit('-') || !c.digits(2, &yy) || !c.lit(' ') ||
                !c.clock(&h, &m, &sec) || !c.lit(' ') || !c.gmt() || !c.end())
                return BAD_DATE;
            long year = yy < 70 ? 2000 + yy : 1900 + yy;
            return make_time(year, mon, mday, h, m, sec);
        }
        return BAD_DATE;
    }
    /* asctime: "Sun Nov  6 08:49:37 1994" */
    if (was_long || !c.lit(' ') || !c.month(&mon) || !c.lit(' '))
        return BAD_DATE;
    if (c.lit(' ')) {
        if (!c.digits(1, &mday))
            return BAD_DATE;
    } else if (!c.digits(2, &mday)) {
        return BAD_DATE;
    }
    int year;
    if (!c.lit(' ') || !c.clock(&h, &m, &sec) || !c.lit(' ') || !c.digits(4, &year) || !c.end())
        return BAD_DATE;
    return make_time(year, mon, mday, h, m, sec);
}

char *ostrel_ht_time(pool *p, time_t t, const char *fmt, int gmt) {
    struct tm tm;
    if (gmt)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    if (!fmt)
        fmt = "";
    /* strftime's %Z would name the local zone; in GMT it must say GMT. */
    std::string f;
    for (const char *c = fmt; *c; ++c) {
        if (*c == '%' && c[1]) {
            if (c[1] == 'Z' && gmt) {
                f += "GMT";
            } else {
                f += c[0];
                f += c[1];
            }
            ++c;
        } else {
            f += *c;
        }
    }
    if (f.empty())
        return ostrel_pstrdup(p, "");
    /* A marker keeps an empty expansion apart from a buffer too small. */
    f += '.';
    std::string buf(256, '\0');
    for (;;) {
        size_t n = std::strftime(&buf[0], buf.size(), f.c_str(), &tm);
        if (n > 0)
            return ostrel_pstrndup(p, buf.data(), n - 1);
        if (buf.size() >= 65536)
            return ostrel_pstrdup(p, "");
        buf.resize(buf.size() * 4);
    }
}

char *ostrel_gm_timestr_822(pool *p, time_t t) {
    char buf[32];
    size_t n = ostrel_http_date(buf, t);
    return ostrel_pstrndup(p, buf, n);
}

const char *ostrel_get_time(void) {
    static thread_local char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    format_clock(buf, sizeof buf, tm);
    return buf;
}

/* The one HTTP-date formatter, with a small cache per thread. */
size_t ostrel_http_date(char *out, time_t t) {
    /* Two dates per thread: a response usually carries the current one and
     * its file's, which would push each other out of a single entry. */
    struct cached_date {
        time_t t = (time_t)-1;
        char text[32];
    };
    thread_local cached_date cache[2];
    thread_local unsigned last = 0;
    for (unsigned i = 0; i < 2; i++) {
        if (cache[i].t == t) {
            last = i;
            memcpy(out, cache[i].text, 30);
            return 29;
        }
    }
    cached_date &e = cache[last ^ 1];
    last ^= 1;
    struct tm tm;
    gmtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999) {
        snprintf(e.text, sizeof e.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                 day_names[tm.tm_wday % 7], tm.tm_mday, month_names[tm.tm_mon % 12], year,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        char *d = e.text;
        auto two = [&d](int v) {
            *d++ = (char)('0' + v / 10 % 10);
            *d++ = (char)('0' + v % 10);
        };
        memcpy(d, day_names[tm.tm_wday % 7], 3);
        d += 3;
        *d++ = ',';
        *d++ = ' ';
        two(tm.tm_mday);
        *d++ = ' ';
        memcpy(d, month_names[tm.tm_mon % 12], 3);
        d += 3;
        *d++ = ' ';
        two(year / 100);
        two(year % 100);
        *d++ = ' ';
        two(tm.tm_hour);
        *d++ = ':';
        two(tm.tm_min);
        *d++ = ':';
        two(tm.tm_sec);
        memcpy(d, " GMT", 5);
    }
    e.t = t;
    memcpy(out, e.text, 30);
    return 29;
}

} // extern "C"
