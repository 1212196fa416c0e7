/*
 * <Perl> sections: the lines up to </Perl> are compiled and run as Perl in
 * the package OstrelReadConfig, with #line pointing at the configuration
 * file, and the package's variables are then turned back into directives.
 * A true scalar NAME gives the line "NAME value"; an array gives lines of
 * as many values as the directive takes (an inner array reference one
 * line); a hash named like a section type (%Location, %VirtualHost, ...)
 * gives sections whose bodies are built from the hashes it holds; the
 * scalar and the array PerlConfig hold configuration text. The same walk
 * runs over what a module loaded by PerlModule or PerlRequire left in the
 * package (the self-boot, with PERL_SECTIONS_SELF_BOOT set).
 *
 * Plain lines go to ostrel_handle_command one by one. Sections are written
 * out as configuration text ("<Location /x>", the body, "</Location>")
 * and read by the server's own section directives, so a section made in
 * Perl is checked and registered exactly as one written in the file; an
 * error sink set while such text is read logs a failing body line and
 * lets the rest of the body apply. A directive that fails is logged as
 * "<Perl>: message" (an error with $Ostrel::Server::StrictPerlSections,
 * for package scalars and arrays); container values of the wrong kind are
 * errors. Values go in a fixed order, the loading directives first, since
 * Perl's hash order changes from run to run. The walk runs inside a Perl
 * eval, so a die in a tie method cannot leave the configuration reader by
 * a long jump.
 */
#include <cctype>
#include <cstring>
#include <string>

#include "config/perl_directives.h"

int tolvane_interp_state(void);

namespace {

const char kPackage[] = "OstrelReadConfig";
const char *const kSectionHashes[] = {"Location",       "LocationMatch", "VirtualHost", "Directory",
                                      "DirectoryMatch", "Files",         "FilesMatch",  "Limit"};

bool self_boot_running = false;

/* What the walk works on; the walk runs as a Perl sub, which gets it here. */
struct walk_ctx {
    cmd_parms *parms;
    ostrel_conf_vector *vector;
    int depth; /* of nested section bodies */
    /* The first failure only logged, kept when the configuration is only
     * being checked (ostrel -t), which fails on it. */
    const char *first_error;
};

/* Sections nest no deeper than this (a body that holds itself would
 * otherwise never end). */
constexpr int kMaxSectionDepth = 16;

struct depth_guard {
    walk_ctx *ctx;
    explicit depth_guard(walk_ctx *c) : ctx(c) { ++ctx->depth; }
    ~depth_guard() { --ctx->depth; }
    depth_guard(const depth_guard &) = delete;
    depth_guard &operator=(const depth_guard &) = delete;
};
walk_ctx *current_walk = nullptr;

/* The fields of cmd_parms a directive may change, put back on scope exit. */
struct saved_parms {
    cmd_parms *parms;
    cmd_parms copy;
    explicit saved_parms(cmd_parms *p) : parms(p), copy(*p) {}
    ~saved_parms() {
        parms->info = copy.info;
        parms->cmd = copy.cmd;
        parms->override = copy.override;
        parms->limited = copy.limited;
        parms->config_file = copy.config_file;
        parms->server = copy.server;
        parms->path = copy.path;
        parms->end_token = copy.end_token;
        parms->context = copy.context;
    }
};

bool strict_sections(pTHX) {
    SV *sv = get_sv("Ostrel::Server::StrictPerlSections", 0);
    return sv && SvTRUE(sv);
}

pool *temp_pool(cmd_parms *parms) {
    return parms->temp_pool ? parms->temp_pool : parms->pool;
}

/* Reads one line of the source as it stands (no joining, no trimming),
 * without its line end, of any length. False at the end of the source. */
bool read_raw_line(configfile_t *cfp, std::string &line) {
    line.clear();
    bool got = false;
    if (cfp->getstr) {
        char buf[4096];
        while (cfp->getstr(buf, sizeof buf, cfp->param)) {
            got = true;
            size_t n = std::strlen(buf);
            if (n > 0 && buf[n - 1] == '\n') {
                line.append(buf, n - 1);
                break;
            }
            line.append(buf, n);
        }
    } else if (cfp->getch) {
        int c;
        while ((c = cfp->getch(cfp->param)) != EOF) {
            got = true;
            if (c == '\n')
                break;
            line += (char)c;
        }
    }
    if (got)
        cfp->line_number++;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return got;
}

/* The code of the section: a package line, #line for the next line of
 * the file, then every line up to </Perl> (in any case). */
void read_section_body(pTHX_ cmd_parms *parms, SV *code) {
    configfile_t *cfp = parms->config_file;
    sv_catpvf(code, "package %s;\n\n#line %u %s\n", kPackage, cfp->line_number + 1, cfp->name);
    std::string line;
    while (read_raw_line(cfp, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && strncasecmp(line.c_str() + start, "</Perl>", 7) == 0)
            break;
        sv_catpvn(code, line.data(), line.size());
        sv_catpvs(code, "\n");
    }
}

void declare_section_hash(pTHX_ const char *name, bool tie) {
    SV *full = sv_2mortal(newSVpvf("%s::%s", kPackage, name));
    HV *hv = get_hv(SvPV_nolen(full), GV_ADDMULTI);
    /* Tied already (SaveConfig kept it): tying again would empty it. */
    if (tie && !self_boot_running && !SvTIED_mg((SV *)hv, PERL_MAGIC_tied))
        tolvane_tie_hash(hv, "Tie::IxHash", nullptr);
}

/* "FILE:LINE: text" for an error of the section's code, with LINE taken
 * from the first " at FILE line N" that names the configuration file. */
const char *section_error(pTHX_ cmd_parms *parms, SV *err) {
    pool *p = parms->pool;
    std::string text = SvPV_nolen(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        text = "<Perl> section failed";
    const char *file = parms->config_file ? parms->config_file->name : nullptr;
    if (!file)
        return ostrel_pstrdup(p, text.c_str());
    std::string at = std::string(" at ") + file + " line ";
    size_t pos = text.find(at);
    if (pos == std::string::npos)
        return ostrel_pstrdup(p, text.c_str());
    size_t num = pos + at.size(), end = num;
    while (end < text.size() && std::isdigit((unsigned char)text[end]))
        ++end;
    if (end == num)
        return ostrel_pstrdup(p, text.c_str());
    std::string line = text.substr(num, end - num);
    /* "boom at FILE line 3." says the place twice: drop it from the text. */
    size_t eol = text.find('\n', end);
    size_t tail = end < text.size() && text[end] == '.' ? end + 1 : end;
    if (tail == (eol == std::string::npos ? text.size() : eol))
        text.erase(pos, tail - pos);
    return ostrel_psprintf(p, "%s:%s: %s", file, line.c_str(), text.c_str());
}

/* ---- configuration text fed through the server's directive loop ---- */

struct text_source {
    const char *text;
    size_t len, pos;
};

int text_getch(void *param) {
    text_source *t = (text_source *)param;
    return t->pos < t->len ? (unsigned char)t->text[t->pos++] : EOF;
}

void *text_getstr(void *buf, size_t bufsiz, void *param) {
    text_source *t = (text_source *)param;
    if (t->pos >= t->len || bufsiz < 2)
        return nullptr;
    char *out = (char *)buf;
    size_t n = 0;
    while (n + 1 < bufsiz && t->pos < t->len) {
        char c = t->text[t->pos++];
        out[n++] = c;
        if (c == '\n')
            break;
    }
    out[n] = '\0';
    return buf;
}

/* Runs text as configuration in the vector; NULL or the loop's error. */
const char *run_text(cmd_parms *parms, ostrel_conf_vector *vector, const char *name,
                     const char *text, size_t len) {
    pool *p = temp_pool(parms);
    text_source *src = (text_source *)ostrel_palloc(p, sizeof(text_source));
    src->text = text;
    src->len = len;
    src->pos = 0;
    configfile_t *cfp = ostrel_pcfg_open_custom(p, name, src, text_getch, text_getstr, nullptr);
    saved_parms saved(parms);
    parms->config_file = cfp;
    parms->end_token = nullptr;
    return ostrel_srm_command_loop(parms, vector);
}

/* PerlConfig: the scalar's text, read as a configuration file would be
 * (the scalar is consumed). */
void feed_config_text(pTHX_ walk_ctx *ctx, SV *sv) {
    STRLEN len;
    const char *s = SvPV(sv, len);
    char *text = ostrel_pstrndup(temp_pool(ctx->parms), s, len);
    sv_setpvs(sv, "");
    ostrel_cmd_error_sink outer;
    ostrel_set_cmd_error_sink(nullptr, &outer);
    const char *err = run_text(ctx->parms, ctx->vector, "tolvane", text, len);
    ostrel_set_cmd_error_sink(&outer, nullptr);
    if (err)
        std::fprintf(stderr, "tolvane: %s\n", err);
}

/* Logs a failure that does not stop the read; a configuration that is only
 * being checked remembers the first one, so that the check fails. */
void note_logged_error(walk_ctx *ctx, const char *msg) {
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, ctx->parms->server, "%s",
                     msg);
    if (!ctx->first_error && ostrel_is_config_check_only())
        ctx->first_error = msg;
}

/* One directive line from Perl values. A failure is logged, or returned
 * (an exception) under StrictPerlSections. */
const char *run_section_line(pTHX_ walk_ctx *ctx, const char *line) {
    const char *err;
    {
        saved_parms saved(ctx->parms);
        err = ostrel_handle_command(ctx->parms, ctx->vector, line);
    }
    if (!err || std::strcmp(err, DECLINE_CMD) == 0)
        return nullptr;
    const char *msg = ostrel_pstrcat(ctx->parms->pool, "<Perl>: ", err, nullptr);
    if (strict_sections(aTHX))
        return msg;
    note_logged_error(ctx, msg);
    return nullptr;
}

/* A failure that is only ever logged (section bodies). */
void log_section_error(walk_ctx *ctx, const char *msg) {
    note_logged_error(ctx, ostrel_pstrcat(ctx->parms->pool, "<Perl>: ", msg, nullptr));
}

void append_value(std::string &line, const char *s, STRLEN len, bool quote) {
    if (!quote) {
        line.append(s, len);
        return;
    }
    for (STRLEN i = 0; i < len; ++i) {
        if (s[i] == '"' || s[i] == '\\')
            line += '\\';
        line += s[i];
    }
}

/* Whether the directive takes its line unparsed (then values are not
 * quoted). */
bool takes_raw_line(const char *name) {
    module *mod = ostrel_top_module();
    const command_rec *c = ostrel_find_command_in_modules(name, &mod);
    return c && c->args_how == RAW_ARGS;
}

/* The line "NAME v1 v2 ..." of n values shifted off av (quoted, unless
 * the directive takes its line raw). */
void array_line(pTHX_ AV *av, int n, const char *name, bool quote, std::string &line) {
    line = name;
    line += quote ? " \"" : " ";
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            line += quote ? "\" \"" : " ";
        SV *v = av_shift(av);
        if (v && v != &PL_sv_undef) {
            STRLEN len;
            const char *s = SvPV(v, len);
            append_value(line, s, len, quote);
        }
        if (v)
            SvREFCNT_dec(v);
    }
    if (quote)
        line += '"';
}

/* Lines of n values each from a package array (all values in one line
 * for n 0); an element that is an array reference makes one line of its
 * own elements. The array is emptied. */
const char *lines_from_array(pTHX_ walk_ctx *ctx, AV *av, int n, const char *name) {
    SSize_t last = av_len(av);
    U8 old_dowarn = PL_dowarn;
    PL_dowarn &= ~G_WARN_ON;
    if (n == 0)
        n = (int)(av_len(av) + 1);
    bool quote = !takes_raw_line(name);
    const char *err = nullptr;
    std::string line;
    for (SSize_t p = 0; p <= last && av_len(av) >= 0 && !err;) {
        SV **first = av_fetch(av, 0, 0);
        if (first && SvROK(*first) && SvTYPE(SvRV(*first)) == SVt_PVAV) {
            SV *ref = av_shift(av);
            err = lines_from_array(aTHX_ ctx, (AV *)SvRV(ref), 0, name);
            SvREFCNT_dec(ref);
            continue;
        }
        array_line(aTHX_ av, n, name, quote, line);
        err = run_section_line(aTHX_ ctx, line.c_str());
        p += n;
    }
    PL_dowarn = old_dowarn;
    return err;
}

/* ---- sections ---- */

bool is_container(const char *key) {
    for (const char *k : kSectionHashes)
        if (std::strcmp(k, key) == 0)
            return true;
    return false;
}

/* The (key, value) pairs of a hash, values with get-magic run (a tied
 * hash's FETCH), in the hash's order, as a mortal array. */
AV *hash_pairs(pTHX_ HV *hv) {
    AV *pairs = (AV *)sv_2mortal((SV *)newAV());
    hv_iterinit(hv);
    HE *he;
    while ((he = hv_iternext(hv))) {
        SV *key = hv_iterkeysv(he);
        SV *val = hv_iterval(hv, he);
        SvGETMAGIC(val);
        av_push(pairs, newSVsv(key));
        av_push(pairs, newSVsv(val));
    }
    return pairs;
}

/* A mortal copy of an array's elements (through av_fetch, so a tied
 * array gives its values too). */
AV *copy_array(pTHX_ AV *av) {
    AV *copy = (AV *)sv_2mortal((SV *)newAV());
    for (SSize_t i = 0; i <= av_len(av); ++i) {
        SV **e = av_fetch(av, i, 0);
        av_push(copy, e ? newSVsv(*e) : newSV(0));
    }
    return copy;
}

bool is_hash_ref(SV *sv) {
    return sv && SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVHV;
}
bool is_array_ref(SV *sv) {
    return sv && SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVAV;
}

/* One text line of a section; false (with *problem) when it cannot be. */
bool add_text_line(std::string &out, const std::string &line, const char *name,
                   const char **problem, pool *p) {
    if (line.find_first_of("\r\n") != std::string::npos) {
        *problem = ostrel_pstrcat(p, "value of `", name, "' holds a line break", nullptr);
        return false;
    }
    if (line.size() + 1 >= MAX_STRING_LEN) {
        *problem = ostrel_psprintf(p,
                                   "the line of `%s' made from Perl values is longer than %d "
                                   "bytes",
                                   name, MAX_STRING_LEN - 1);
        return false;
    }
    out += line;
    out += '\n';
    return true;
}

const char *section_text(pTHX_ walk_ctx *ctx, const char *kind, SV *value, const char *key,
                         std::string &out, const char **problem);

/* The lines of a section body. Returns an exception text for a container
 * value of the wrong kind; *problem is set when a line cannot be made. */
const char *body_text(pTHX_ walk_ctx *ctx, HV *body, std::string &out, const char **problem) {
    pool *p = ctx->parms->pool;
    depth_guard depth(ctx);
    if (ctx->depth > kMaxSectionDepth)
        return ostrel_psprintf(p, "sections nested deeper than %d", kMaxSectionDepth);
    AV *pairs = hash_pairs(aTHX_ body);
    for (SSize_t i = 0; i + 1 <= av_len(pairs) && !*problem; i += 2) {
        const char *key = SvPV_nolen(*av_fetch(pairs, i, 0));
        SV *val = *av_fetch(pairs, i + 1, 0);
        if (is_array_ref(val)) {
            /* every element in one line; inner arrays each a line of their own */
            AV *copy = copy_array(aTHX_(AV *) SvRV(val));
            bool quote = !takes_raw_line(key);
            std::string line;
            while (av_len(copy) >= 0 && !*problem) {
                SV **first = av_fetch(copy, 0, 0);
                if (first && is_array_ref(*first)) {
                    SV *inner = av_shift(copy);
                    AV *iav = (AV *)SvRV(inner);
                    AV *icopy = copy_array(aTHX_ iav);
                    array_line(aTHX_ icopy, (int)(av_len(icopy) + 1), key, quote, line);
                    SvREFCNT_dec(inner);
                    add_text_line(out, line, key, problem, p);
                    continue;
                }
                SSize_t n = 0;
                while (n <= av_len(copy)) {
                    SV **e = av_fetch(copy, n, 0);
                    if (e && is_array_ref(*e))
                        break;
                    ++n;
                }
                array_line(aTHX_ copy, (int)n, key, quote, line);
                add_text_line(out, line, key, problem, p);
            }
        } else if (is_hash_ref(val)) {
            if (!is_container(key))
                continue;
            HV *inner = (HV *)SvRV(val);
            if (std::strcmp(key, "Limit") == 0) {
                if (const char *e = section_text(aTHX_ ctx, key, val, nullptr, out, problem))
                    return e;
                continue;
            }
            AV *ipairs = hash_pairs(aTHX_ inner);
            for (SSize_t j = 0; j + 1 <= av_len(ipairs) && !*problem; j += 2) {
                const char *arg = SvPV_nolen(*av_fetch(ipairs, j, 0));
                if (const char *e = section_text(aTHX_ ctx, key, *av_fetch(ipairs, j + 1, 0), arg,
                                                 out, problem))
                    return e;
            }
        } else {
            std::string line = key;
            if (SvOK(val)) {
                line += ' ';
                line += SvPV_nolen(val);
            }
            add_text_line(out, line, key, problem, p);
        }
    }
    return nullptr;
}

/* A word for a section line, quoted when it would not read back as one. */
std::string conf_word(const char *w) {
    bool plain = *w != '\0';
    for (const char *c = w; *c && plain; ++c)
        plain =
            !std::isspace((unsigned char)*c) && *c != '"' && *c != '\'' && *c != '>' && *c != '\\';
    if (plain)
        return w;
    std::string q = "\"";
    for (const char *c = w; *c; ++c) {
        if (*c == '"' || *c == '\\')
            q += '\\';
        q += *c;
    }
    return q + "\"";
}

/* An extended regular expression that matches what re matches, letters
 * in either case: each letter outside a bracket expression becomes a
 * bracket of both cases, and a bracket expression gains the other case of
 * its letters and letter ranges. */
std::string caseless_pattern(const std::string &re) {
    std::string out;
    size_t i = 0, n = re.size();
    while (i < n) {
        char c = re[i];
        if (c == '\\' && i + 1 < n) {
            out += re.substr(i, 2);
            i += 2;
        } else if (c == '[') {
            size_t j = i + 1;
            std::string head = "[";
            if (j < n && re[j] == '^')
                head += re[j++];
            std::string items, extra;
            bool first = true;
            while (j < n && (first || re[j] != ']')) {
                first = false;
                if (re[j] == '[' && j + 1 < n &&
                    (re[j + 1] == ':' || re[j + 1] == '=' || re[j + 1] == '.')) {
                    char kind = re[j + 1];
                    size_t end = re.find(std::string(1, kind) + "]", j + 2);
                    if (end == std::string::npos)
                        return re; /* not a pattern we can read: left as it is */
                    items += re.substr(j, end + 2 - j);
                    j = end + 2;
                    continue;
                }
                char a = re[j];
                if (j + 2 < n && re[j + 1] == '-' && re[j + 2] != ']') {
                    char b = re[j + 2];
                    items += re.substr(j, 3);
                    if (std::islower((unsigned char)a) && std::islower((unsigned char)b))
                        extra +=
                            std::string(1, (char)std::toupper(a)) + "-" + (char)std::toupper(b);
                    else if (std::isupper((unsigned char)a) && std::isupper((unsigned char)b))
                        extra +=
                            std::string(1, (char)std::tolower(a)) + "-" + (char)std::tolower(b);
                    j += 3;
                    continue;
                }
                items += a;
                if (std::isalpha((unsigned char)a))
                    extra += std::islower((unsigned char)a) ? (char)std::toupper(a)
                                                            : (char)std::tolower(a);
                ++j;
            }
            if (j >= n)
                return re;
            out += head + items + extra + "]";
            i = j + 1;
        } else if (std::isalpha((unsigned char)c)) {
            out += '[';
            out += (char)std::tolower(c);
            out += (char)std::toupper(c);
            out += ']';
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

/* The argument of a section line made from a section hash's key: its
 * first word (quotes honoured), so that keys such as "/io 1" and "/io 2"
 * make two sections of /io; "~" takes the next word as a pattern. The
 * Match forms of Directory and Files compare without regard to case, a
 * "~" pattern of theirs with it. kind may change to the plain form. */
std::string section_argument(pool *p, const char *kind, const char *key, std::string &kind_out) {
    if (std::strcmp(kind, "VirtualHost") == 0)
        return key; /* a virtual host may have several addresses */
    const char *rest = key;
    std::string word = ostrel_getword_conf(p, &rest);
    bool match = std::strstr(kind, "Match") != nullptr;
    if (word == "~") {
        std::string pattern = ostrel_getword_conf(p, &rest);
        if (match)
            kind_out.erase(kind_out.size() - 5); /* DirectoryMatch -> Directory ~ */
        return "~ " + conf_word(pattern.c_str());
    }
    if (match && std::strcmp(kind, "LocationMatch") != 0)
        word = caseless_pattern(word);
    return conf_word(word.c_str());
}

/* The text of one section of the given kind: "<Kind key>", its body,
 * "</Kind>", for a hash reference, and once per element for an array of
 * hash references. Limit takes its methods from the body's METHODS. */
const char *section_text(pTHX_ walk_ctx *ctx, const char *kind, SV *value, const char *key,
                         std::string &out, const char **problem) {
    pool *p = ctx->parms->pool;
    if (is_array_ref(value)) {
        AV *av = (AV *)SvRV(value);
        for (SSize_t i = 0; i <= av_len(av) && !*problem; ++i) {
            SV **e = av_fetch(av, i, 0);
            if (!e || !is_hash_ref(*e))
                return "not a HASH reference!";
            if (const char *err = section_text(aTHX_ ctx, kind, *e, key, out, problem))
                return err;
        }
        return nullptr;
    }
    if (!is_hash_ref(value))
        return ostrel_psprintf(p, "value of `%s' is not a HASH or ARRAY reference!",
                               key ? key : kind);
    HV *body = (HV *)SvRV(value);
    std::string open = std::string("<") + kind;
    if (std::strcmp(kind, "Limit") == 0) {
        SV **methods = hv_exists(body, "METHODS", 7) ? hv_fetchs(body, "METHODS", 0) : nullptr;
        if (!methods)
            return nullptr;
        SvGETMAGIC(*methods);
        std::string m = SvOK(*methods) && !SvROK(*methods) ? SvPV_nolen(*methods) : "";
        /* the rest of the body without METHODS, in its order */
        HV *rest = (HV *)sv_2mortal((SV *)newHV());
        AV *pairs = hash_pairs(aTHX_ body);
        for (SSize_t i = 0; i + 1 <= av_len(pairs); i += 2) {
            SV *k = *av_fetch(pairs, i, 0);
            if (std::strcmp(SvPV_nolen(k), "METHODS") != 0)
                (void)hv_store_ent(rest, k, newSVsv(*av_fetch(pairs, i + 1, 0)), 0);
        }
        if (!add_text_line(out, open + " " + m + ">", kind, problem, p))
            return nullptr;
        if (const char *err = body_text(aTHX_ ctx, rest, out, problem))
            return err;
    } else {
        std::string close_kind = kind;
        std::string arg = section_argument(p, kind, key ? key : "", close_kind);
        open = "<" + close_kind;
        if (!add_text_line(out, open + " " + arg + ">", kind, problem, p))
            return nullptr;
        if (const char *err = body_text(aTHX_ ctx, body, out, problem))
            return err;
        add_text_line(out, "</" + close_kind + ">", kind, problem, p);
        return nullptr;
    }
    add_text_line(out, std::string("</") + kind + ">", kind, problem, p);
    return nullptr;
}

/* Strips the "<Perl>:N: " place of an error from a generated section. */
const char *without_place(const char *err, unsigned *line) {
    static const char name[] = "<Perl>:";
    *line = 0;
    if (std::strncmp(err, name, sizeof name - 1) != 0)
        return err;
    const char *s = err + sizeof name - 1;
    unsigned n = 0;
    while (std::isdigit((unsigned char)*s))
        n = n * 10 + (unsigned)(*s++ - '0');
    if (s[0] != ':' || s[1] != ' ')
        return err;
    *line = n;
    return s + 2;
}

void report_body_error(void *data, cmd_parms *, const char *err) {
    log_section_error((walk_ctx *)data, err);
}

/* Runs one section made from Perl: a line of its body that fails is
 * logged and the rest goes on. False when the section could not be
 * opened (a virtual host that could not be made). */
bool run_section(walk_ctx *ctx, const std::string &text) {
    ostrel_cmd_error_sink sink = {report_body_error, ctx}, outer;
    ostrel_set_cmd_error_sink(&sink, &outer);
    const char *err = run_text(ctx->parms, ctx->vector, "<Perl>", text.data(), text.size());
    ostrel_set_cmd_error_sink(&outer, nullptr);
    if (!err)
        return true;
    unsigned line;
    log_section_error(ctx, without_place(err, &line));
    return line != 1;
}

/* A package hash named like a section type. */
const char *open_container(pTHX_ walk_ctx *ctx, HV *hv, const char *kind) {
    if (!is_container(kind))
        return nullptr;
    if (std::strcmp(kind, "Limit") == 0) {
        std::string text;
        const char *problem = nullptr;
        SV *ref = sv_2mortal(newRV_inc((SV *)hv));
        if (const char *err = section_text(aTHX_ ctx, kind, ref, nullptr, text, &problem))
            return err;
        if (problem)
            log_section_error(ctx, problem);
        else if (!text.empty())
            run_section(ctx, text);
        return nullptr;
    }
    AV *pairs = hash_pairs(aTHX_ hv);
    for (SSize_t i = 0; i + 1 <= av_len(pairs); i += 2) {
        const char *key = SvPV_nolen(*av_fetch(pairs, i, 0));
        SV *value = *av_fetch(pairs, i + 1, 0);
        if (!is_hash_ref(value) && !is_array_ref(value))
            return ostrel_psprintf(ctx->parms->pool,
                                   "value of `%s' is not a HASH or ARRAY "
                                   "reference!",
                                   key);
        /* each element of an array of hashes is a section of its own */
        AV *bodies = (AV *)sv_2mortal((SV *)newAV());
        if (is_array_ref(value)) {
            AV *av = (AV *)SvRV(value);
            for (SSize_t j = 0; j <= av_len(av); ++j) {
                SV **e = av_fetch(av, j, 0);
                if (!e || !is_hash_ref(*e))
                    return "not a HASH reference!";
                av_push(bodies, newSVsv(*e));
            }
        } else {
            av_push(bodies, newSVsv(value));
        }
        for (SSize_t j = 0; j <= av_len(bodies); ++j) {
            std::string text;
            const char *problem = nullptr;
            if (const char *err =
                    section_text(aTHX_ ctx, kind, *av_fetch(bodies, j, 0), key, text, &problem))
                return err;
            if (problem) {
                log_section_error(ctx, problem);
                continue;
            }
            if (!run_section(ctx, text) && std::strcmp(kind, "VirtualHost") == 0)
                return nullptr; /* the rest of the hash is skipped */
        }
    }
    return nullptr;
}

/* Turns the package's variables into directives. NULL or an exception. */
const char *walk_config_package(pTHX_ walk_ctx *ctx) {
    HV *stash = gv_stashpv(kPackage, 0);
    if (!stash)
        return nullptr;
    /* The names first, as directives may add to the package while it is
     * walked. Perl's hash order changes from run to run, so the names go
     * in an order that does not: the loading directives (whose code may
     * declare directives the rest uses), then the other variables, then
     * the section hashes in a fixed order. */
    static const char *const loaders[] = {"PerlModule", "PerlRequire", "PerlScript"};
    AV *names = (AV *)sv_2mortal((SV *)newAV());
    for (const char *n : loaders)
        if (hv_exists(stash, n, (I32)std::strlen(n)))
            av_push(names, newSVpv(n, 0));
    hv_iterinit(stash);
    HE *he;
    while ((he = hv_iternext(stash))) {
        SV *key = hv_iterkeysv(he);
        const char *k = SvPV_nolen(key);
        bool later = false;
        for (const char *n : loaders)
            later = later || std::strcmp(k, n) == 0;
        later = later || is_container(k);
        if (!later)
            av_push(names, newSVsv(key));
    }
    for (const char *n : kSectionHashes)
        if (hv_exists(stash, n, (I32)std::strlen(n)))
            av_push(names, newSVpv(n, 0));
    for (SSize_t i = 0; i <= av_len(names); ++i) {
        SV *namesv = *av_fetch(names, i, 0);
        STRLEN nlen;
        const char *name = SvPV(namesv, nlen);
        if (nlen >= 2 && name[nlen - 2] == ':' && name[nlen - 1] == ':')
            continue; /* a nested package */
        HE *entry = hv_fetch_ent(stash, namesv, 0, 0);
        if (!entry || !isGV_with_GP(HeVAL(entry)))
            continue;
        GV *gv = (GV *)HeVAL(entry);
        bool is_config = std::strcmp(name, "PerlConfig") == 0;

        SV *sv = GvSV(gv);
        if (sv && SvTRUE(sv)) {
            if (is_config) {
                feed_config_text(aTHX_ ctx, sv);
            } else {
                STRLEN vlen;
                const char *val = SvPV(sv, vlen);
                if (nlen + 1 + vlen + 1 > MAX_STRING_LEN) {
                    const char *msg = ostrel_psprintf(ctx->parms->pool,
                                                      "<Perl>: the line of `%s' made from Perl "
                                                      "values is longer than %d bytes",
                                                      name, MAX_STRING_LEN - 1);
                    if (strict_sections(aTHX))
                        return msg;
                    note_logged_error(ctx, msg);
                } else {
                    const char *line =
                        ostrel_pstrcat(temp_pool(ctx->parms), name, " ", val, nullptr);
                    if (const char *err = run_section_line(aTHX_ ctx, line))
                        return err;
                }
            }
        }

        if (HV *hv = GvHV(gv)) {
            if (const char *err = open_container(aTHX_ ctx, hv, name))
                return err;
        } else if (AV *av = GvAV(gv)) {
            if (is_config) {
                while (av_len(av) >= 0) {
                    SV *text = av_shift(av);
                    if (!text || !SvOK(text)) {
                        if (text)
                            SvREFCNT_dec(text);
                        break;
                    }
                    feed_config_text(aTHX_ ctx, text);
                    SvREFCNT_dec(text);
                }
                continue;
            }
            module *mod = ostrel_top_module();
            const command_rec *c = ostrel_find_command_in_modules(name, &mod);
            if (!c) {
                std::fprintf(stderr, "command_rec for directive `%s' not found!\n", name);
                continue;
            }
            int n = 1;
            if (c->args_how == TAKE2 || c->args_how == TAKE23)
                n = 2;
            else if (c->args_how == TAKE3)
                n = 3;
            if (n > av_len(av) + 1)
                n = 1;
            if (const char *err = lines_from_array(aTHX_ ctx, av, n, name))
                return err;
        }
    }
    return nullptr;
}

/* The walk as a Perl sub, called in an eval: its exceptions land in $@. */
XS(xs_walk_config_package) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    PERL_UNUSED_VAR(cv);
    SV *err = nullptr;
    {
        const char *msg = current_walk ? walk_config_package(aTHX_ current_walk) : nullptr;
        if (msg)
            err = sv_2mortal(newSVpvf("%s\n", msg));
    }
    if (err)
        croak_sv(err);
    XSRETURN_EMPTY;
}

} // namespace

bool tolvane_self_boot_wanted(void) {
    return getenv("PERL_SECTIONS_SELF_BOOT") != nullptr && !self_boot_running;
}

const char *tolvane_code_section(cmd_parms *parms, void *, const char *arg) {
    ostrel_conf_vector *vector = parms->context;
    if (!tolvane_is_running())
        tolvane_startup(parms->server, parms->pool);
    tolvane_perl_lock guard;
    dTHX;
    tolvane_require_module("Ostrel", parms->server);
    unsigned start_line = parms->config_file ? parms->config_file->line_number : 0;
    const char *result = nullptr;

    ENTER;
    SAVETMPS;
    SV *code = sv_2mortal(newSVpvs(""));
    if (arg && parms->config_file)
        read_section_body(aTHX_ parms, code);

    bool ordered = tolvane_require_module("Tie::IxHash", nullptr) == 0;
    sv_setpvs(ERRSV, "");
    for (const char *name : kSectionHashes)
        declare_section_hash(aTHX_ name, ordered);

    /* $0 names the file; without set-magic, which would rename the process. */
    if (parms->config_file)
        sv_setpv(get_sv("0", GV_ADD), parms->config_file->name);

    /* Code in a virtual host's section sees that host as the server. */
    SV *server_sv = get_sv("Ostrel::__SERVER", 0);
    SV *server_inner = server_sv && SvROK(server_sv) ? SvRV(server_sv) : nullptr;
    IV saved_server = server_inner ? SvIV(server_inner) : 0;
    if (server_inner)
        sv_setiv(server_inner, PTR2IV(parms->server));
    eval_sv(code, G_DISCARD);
    if (server_inner)
        sv_setiv(server_inner, saved_server);

    if (SvTRUE(ERRSV)) {
        result = section_error(aTHX_ parms, ERRSV);
    } else {
        tolvane_activate_declared();
        walk_ctx ctx = {parms, vector, 0, nullptr};
        walk_ctx *outer = current_walk;
        current_walk = &ctx;
        if (!get_cv("Ostrel::__walk_config_package", 0))
            newXS("Ostrel::__walk_config_package", xs_walk_config_package, __FILE__);
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_pv("Ostrel::__walk_config_package", G_DISCARD | G_EVAL | G_NOARGS);
        current_walk = outer;
        if (!SvTRUE(ERRSV) && ctx.first_error)
            sv_setpv(ERRSV, ctx.first_error);
        if (SvTRUE(ERRSV)) {
            std::string text = SvPV_nolen(ERRSV);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            sv_setpvs(ERRSV, "");
            if (arg && parms->config_file)
                result = ostrel_psprintf(parms->pool, "%s:%u: %s", parms->config_file->name,
                                         start_line, text.c_str());
            else
                result = ostrel_pstrdup(parms->pool, text.c_str());
        } else {
            SV *save = get_sv("Ostrel::Server::SaveConfig", 0);
            if (!(save && SvTRUE(save)))
                perl_clear_symtab(gv_stashpv(kPackage, GV_ADD));
        }
    }
    FREETMPS;
    LEAVE;
    return result;
}

const char *tolvane_section_boot(cmd_parms *parms, void *rec, const char *name) {
    if (!tolvane_is_running())
        tolvane_startup(parms->server, parms->pool);
    tolvane_perl_lock guard;
    dTHX;
    HV *stash = gv_stashpv(kPackage, 0);
    if (!stash || HvUSEDKEYS(stash) == 0)
        return nullptr;
    self_boot_running = true;
    const char *err = tolvane_code_section(parms, rec, nullptr);
    self_boot_running = false;
    if (tolvane_interp_state() == 1 && name) {
        /* Loaded again at the next read, so its variables apply again. */
        SV *key = (std::strchr(name, '/') || std::strchr(name, '.'))
                      ? newSVpv(name, 0)
                      : tolvane_module_name2file(name);
        (void)hv_delete_ent(GvHVn(PL_incgv), key, G_DISCARD, 0);
        SvREFCNT_dec(key);
    }
    return err;
}

extern "C" void perl_clear_symtab(HV *symtab) {
    dTHX;
    if (!symtab)
        return;
    hv_iterinit(symtab);
    HE *he;
    while ((he = hv_iternext(symtab))) {
        SV *val = HeVAL(he);
        if (!isGV_with_GP(val))
            continue;
        GV *gv = (GV *)val;
        if (GvIMPORTED(gv))
            continue;
        I32 klen;
        const char *key = hv_iterkey(he, &klen);
        if (GvSV(gv))
            sv_setsv(GvSV(gv), &PL_sv_undef);
        if (GvHV(gv) && !(klen > 2 && key[klen - 2] == ':' && key[klen - 1] == ':'))
            hv_clear(GvHV(gv));
        if (GvAV(gv))
            av_clear(GvAV(gv));
        CV *cv = GvCV(gv);
        if (cv && CvGV(cv) && GvSTASH(CvGV(cv)) == symtab) {
            cv_undef(cv);
            CvGV_set(cv, gv);
            mro_method_changed_in(symtab);
        }
    }
}
