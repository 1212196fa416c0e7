/*
 * Ostrel::Util: plain functions for handlers. size_string and escape_html
 * are written here; the others call the server's own routines in a
 * scratch pool of their own (below the current request's pool, or the
 * server's root pool outside a request), so a loop of calls neither grows
 * the request's pool nor needs a request at all.
 */
#include <ctime>

#include "classes/perl_classes.h"

namespace {

/* A pool for one call: gone when the object goes. */
class scratch_pool {
  public:
    scratch_pool() {
        pool *parent = tolvane_current_pool();
        p_ = ostrel_pool_create_sub(parent ? parent : ostrel_pool_root());
    }
    ~scratch_pool() { ostrel_pool_destroy(p_); }
    scratch_pool(const scratch_pool &) = delete;
    scratch_pool &operator=(const scratch_pool &) = delete;
    pool *get() const { return p_; }

  private:
    pool *p_;
};

} // namespace

/* Sizes are 64-bit: a file of several gigabytes reads as what it is. A
 * negative size (-1: unknown) gives "    -". */
SV *tolvane_size_string(SV *size) {
    dTHX;
    long long n;
    if (SvIOK(size) && SvIsUV(size))
        n = SvUV(size) > (UV)LLONG_MAX ? -1 : (long long)SvUV(size);
    else if (SvNOK(size) && !SvIOK(size) && SvNV(size) >= 9.2e18)
        n = LLONG_MAX;
    else
        n = (long long)SvIV(size);
    char buf[64];
    if (n < 0)
        std::snprintf(buf, sizeof buf, "    -");
    else if (n == 0)
        std::snprintf(buf, sizeof buf, "   0k");
    else if (n < 1024)
        std::snprintf(buf, sizeof buf, "   1k");
    else if (n < 1048576)
        std::snprintf(buf, sizeof buf, "%4lldk", (n + 512) / 1024);
    else if (n < 103809024)
        std::snprintf(buf, sizeof buf, "%4.1fM", (double)n / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%4lldM",
                      (long long)(((unsigned long long)n + 524288) / 1048576));
    return newSVpv(buf, 0);
}

SV *tolvane_escape_uri(SV *segment) {
    dTHX;
    scratch_pool p;
    return newSVpv(ostrel_os_escape_path(p.get(), SvPV_nolen(segment), 1), 0);
}

/* The five characters that end text or an attribute value in HTML: the
 * single quote too, which ends a value quoted with it. */
SV *tolvane_escape_html(SV *s) {
    dTHX;
    scratch_pool p;
    return newSVpv(ostrel_escape_html_flags(p.get(), SvPV_nolen(s), OSTREL_HTML_QUOTES), 0);
}

SV *tolvane_ht_time(SV *t, SV *fmt, SV *gmt) {
    dTHX;
    time_t when = t ? (time_t)SvNV(t) : std::time(nullptr);
    const char *format = fmt ? SvPV_nolen(fmt) : "%a, %d %b %Y %H:%M:%S %Z";
    int in_gmt = gmt ? (int)SvIV(gmt) : 1;
    scratch_pool p;
    const char *text = ostrel_ht_time(p.get(), when, format, in_gmt);
    return text ? newSVpv(text, 0) : newSVpvs("");
}

SV *tolvane_parsedate(SV *date) {
    dTHX;
    return newSViv((IV)ostrel_parseHTTPdate(SvPV_nolen(date)));
}

int tolvane_validate_password(SV *passwd, SV *hash) {
    dTHX;
    return ostrel_validate_password(SvPV_nolen(passwd), SvPV_nolen(hash)) == nullptr ? 1 : 0;
}
