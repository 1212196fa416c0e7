/*
 * The core directives that may differ per directory, location or file:
 * Options, AllowOverride, MIME and handler settings, error documents,
 * authentication, Order/Allow/Deny, lookups and body limits; the section
 * directives' table entries; and the joined core directive table.
 *
 * Each function gets the section's core_dir_config; a directive inside
 * <Limit> applies to the methods in cmd->limited (-1 for all).
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

#include "config_private.h"

namespace ostrel_config {

// Works on an upper-cased copy, so "get" and "GET" give the same number and the caller's text
// stays as it was. name must not be null, because a std::string is built from it.
int method_number(const char *name) {
    std::string up = name;
    // The cast to unsigned char is needed because toupper is undefined for a negative char other
    // than EOF, which bytes above 127 can be where char is signed.
    for (char &c : up)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return ostrel_method_number_of(up.c_str());
}

namespace {

/* A directive's keyword (matched without case) and the value it sets. */
struct keyword {
    const char *word;
    int value;
};

/* The value of the keyword arg among words; false when it is none. */
template <size_t N> bool keyword_value(const char *arg, const keyword (&words)[N], int *value) {
    // N comes from the array's type, so the word lists need no terminator. The whole word has to
    // match, apart from case. On a miss *value is left untouched, which set_satisfy and
    // set_hostname_lookups rely on when they pass a config field directly.
    for (const keyword &k : words)
        if (!strcasecmp(arg, k.word)) {
            *value = k.value;
            return true;
        }
    return false;
}

// Reads the words one by one and applies each to d->opts as it goes, so when a later word is
// refused the earlier ones have already taken effect. Signed words adjust the options d already
// has; words without a sign build the set anew. Signed words are also recorded in opts_add and
// opts_remove.
const char *set_options(cmd_parms *cmd, void *dv, const char *l) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    bool first = true;
    if (!*l)
        return "Options requires at least one argument";
    while (*l) {
        char *w = ostrel_getword_conf(cmd->pool, &l);
        char action = '\0';
        if (*w == '+' || *w == '-') {
            // Steps past the sign, so the keyword lookup and the error texts below see the bare
            // option name.
            action = *w++;
        } else if (first) {
            // Only the first word without a sign clears the set. "Options Indexes ExecCGI" clears
            // on Indexes and then adds ExecCGI to it, while "Options +Indexes" never comes here
            // and keeps what d->opts held.
            d->opts = OPT_NONE;
            first = false;
        }
        // IncludesNOEXEC carries the bits of Includes too, so naming it alone turns includes on in
        // their restricted form, and "-IncludesNOEXEC" takes both bits away.
        static const keyword words[] = {{"Indexes", OPT_INDEXES},
                                        {"Includes", OPT_INCLUDES},
                                        {"IncludesNOEXEC", OPT_INCLUDES | OPT_INCNOEXEC},
                                        {"FollowSymLinks", OPT_SYM_LINKS},
                                        {"SymLinksIfOwnerMatch", OPT_SYM_OWNER},
                                        {"ExecCGI", OPT_EXECCGI},
                                        {"MultiViews", OPT_MULTI},
                                        {"All", OPT_ALL},
                                        {"None", OPT_NONE}};
        int opt;
        if (!keyword_value(w, words, &opt))
            return ostrel_pstrcat(cmd->pool, "Illegal option ", w, nullptr);
        // None and All stand for the whole set, so adding or removing them is refused rather than
        // given a meaning.
        if ((opt == OPT_NONE || opt == OPT_ALL) && action)
            return ostrel_pstrcat(cmd->pool, "Option ", w, " cannot take + or -", nullptr);
        // Each signed word moves its bits into one record and out of the other, so the last sign
        // wins: after "+Indexes -Indexes" the bit is in opts_remove only, and d->opts lacks it.
        if (action == '-') {
            d->opts_remove |= opt;
            d->opts_add &= ~opt;
            d->opts &= ~opt;
        } else if (action == '+') {
            d->opts_add |= opt;
            d->opts_remove &= ~opt;
            d->opts |= opt;
        } else {
            d->opts |= opt;
        }
    }
    // The restriction means nothing without includes. It can be left alone when "-Includes"
    // follows an earlier IncludesNOEXEC, since that clears only the Includes bit.
    if ((d->opts & OPT_INCNOEXEC) && !(d->opts & OPT_INCLUDES))
        d->opts &= ~OPT_INCNOEXEC;
    return nullptr;
}

const char *set_override(cmd_parms *cmd, void *dv, const char *l) {
    // Checked before anything is read or stored, so a directive inside a Location or Files section
    // leaves d as it was.
    if (const char *err = ostrel_check_cmd_context(cmd, NOT_IN_LOCATION | NOT_IN_FILES))
        return err;
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    if (!*l)
        return "AllowOverride requires at least one argument";
    // The words are gathered here and reach d->override only after the last one is accepted, so a
    // bad word does not leave half a setting behind. "Limit Options" gives both bits; "Limit None"
    // ends as OR_NONE.
    int ov = OR_NONE;
    while (*l) {
        char *w = ostrel_getword_conf(cmd->pool, &l);
        static const keyword words[] = {{"Limit", OR_LIMIT},
                                        {"Options", OR_OPTIONS},
                                        {"FileInfo", OR_FILEINFO},
                                        {"AuthConfig", OR_AUTHCFG},
                                        {"Indexes", OR_INDEXES},
                                        {"None", OR_NONE},
                                        {"All", OR_ALL}};
        int o;
        if (!keyword_value(w, words, &o))
            return ostrel_pstrcat(cmd->pool, "Illegal override option ", w, nullptr);
        /* None and All replace what came before; the others add to it. */
        ov = o == OR_NONE || o == OR_ALL ? o : ov | o;
    }
    d->override = ov;
    return nullptr;
}

/* ".ext" in lower case for AddType and AddHandler. */
char *extension_key(pool *p, const char *ext) {
    // Both branches make a pool copy, which is what allows the lower-casing in place below without
    // changing the caller's argument. "HTML" and ".html" both become ".html", so either spelling
    // reaches the same table entry.
    char *k = *ext == '.' ? ostrel_pstrdup(p, ext) : ostrel_pstrcat(p, ".", ext, nullptr);
    ostrel_str_tolower(k);
    return k;
}

// Handles one extension per call. A later AddType for the same extension replaces the earlier one,
// because the table's set functions keep a single entry for each key. d->add_types has to exist
// already; it is not created here.
const char *add_type(cmd_parms *cmd, void *dv, const char *type, const char *ext) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    if (!strchr(type, '/'))
        return ostrel_pstrcat(cmd->pool, "AddType: \"", type,
                              "\" is not a MIME type (type/subtype)", nullptr);
    char *t = ostrel_pstrdup(cmd->pool, type);
    ostrel_str_tolower(t);
    // The setn form stores the pointers as given, so key and value must both be pool copies and
    // not the arguments themselves.
    ostrel_table_setn(d->add_types, extension_key(cmd->pool, ext), t);
    return nullptr;
}

const char *add_handler(cmd_parms *cmd, void *dv, const char *handler, const char *ext) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    // The handler name keeps its case, unlike the MIME type in add_type; only the extension is
    // lower-cased.
    ostrel_table_setn(d->add_handlers, extension_key(cmd->pool, ext),
                      ostrel_pstrdup(cmd->pool, handler));
    return nullptr;
}

/* DefaultType, AuthType, AuthName: a text kept as given, in the field
 * whose offset cmd->info points to. */
const size_t k_default_type = offsetof(core_dir_config, ap_default_type);
const size_t k_auth_type = offsetof(core_dir_config, ap_auth_type);
const size_t k_auth_name = offsetof(core_dir_config, ap_auth_name);

const char *set_dir_string(cmd_parms *cmd, void *dv, const char *arg) {
    // cmd->info must point to one of the k_ offsets above, and the field at that offset must be a
    // char *, because the cast below cannot check it. A further text directive needs only an
    // offset constant and a table row.
    size_t offset = *static_cast<const size_t *>(cmd->info);
    *reinterpret_cast<char **>(static_cast<char *>(dv) + offset) = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *add_index(cmd_parms *cmd, void *dv, const char *arg) {
    // The array is created by the first name, so a null index_names means that no DirectoryIndex
    // has been stored in this record. Further names are appended in the order written.
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    if (!d->index_names)
        d->index_names = ostrel_make_array(cmd->pool, 2, sizeof(char *));
    *static_cast<char **>(ostrel_push_array(d->index_names)) = ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char *set_handler(cmd_parms *cmd, void *dv, const char *arg) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    // Any spelling of None is stored as "none", so that code reading the field can compare with
    // one fixed text.
    d->handler = strcasecmp(arg, "none") == 0 ? ostrel_pstrdup(cmd->pool, "none")
                                              : ostrel_pstrdup(cmd->pool, arg);
    return nullptr;
}

/* ErrorDocument code text|/local|http://remote. A literal text is stored
 * with a leading double quote as its marker. */
const char *set_error_document(cmd_parms *cmd, void *dv, const char *line) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    pool *p = cmd->pool;
    // This moves line past the status code; from here on line is the document part alone.
    const char *code = ostrel_getword_conf(p, &line);
    long status;
    if (!parse_long(code, 100, 599, &status))
        return ostrel_pstrcat(p, "ErrorDocument: \"", code, "\" is not an HTTP status code",
                              nullptr);
    if (!*line)
        return "ErrorDocument takes two arguments, a status code and a text or URL";
    // The index is used to write into an array of RESPONSE_CODES slots, so it is bounds-checked
    // first. A code that shares the slot of 500 without being 500 is refused as well, since
    // storing it would replace the document for 500.
    int idx = ostrel_index_of_response(static_cast<int>(status));
    if (idx < 0 || idx >= RESPONSE_CODES ||
        (status != HTTP_INTERNAL_SERVER_ERROR &&
         idx == ostrel_index_of_response(HTTP_INTERNAL_SERVER_ERROR)))
        return ostrel_pstrcat(p, "ErrorDocument: unsupported HTTP status code ", code, nullptr);
    char *value;
    if (*line == '"') {
        // rest is a cursor of its own, so line is not moved. When more words follow the first one,
        // they are joined to it with a single space and the whole becomes one literal text.
        const char *rest = line;
        char *text = ostrel_getword_conf(p, &rest);
        if (*rest)
            text = ostrel_pstrcat(p, text, " ", rest, nullptr);
        value = ostrel_pstrcat(p, "\"", text, nullptr);
    } else {
        // Only a single word that is a local path or a URL is stored without the marker.
        // "/missing.html" is kept as it is, but for "Not here" rest still holds "here", so the
        // whole of line becomes the literal text. "/a b" is taken as text for the same reason.
        const char *rest = line;
        char *w = ostrel_getword_conf(p, &rest);
        if (!*rest && (w[0] == '/' || ostrel_is_url(w)))
            value = w;
        else
            value = ostrel_pstrcat(p, "\"", line, nullptr);
    }
    // Allocated on the first ErrorDocument and zeroed, so a null slot means that no document was
    // given for that code.
    if (!d->response_code_strings)
        d->response_code_strings =
            static_cast<char **>(ostrel_pcalloc(p, sizeof(char *) * RESPONSE_CODES));
    d->response_code_strings[idx] = value;
    return nullptr;
}

const char *add_require(cmd_parms *cmd, void *dv, const char *arg) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    if (!*arg)
        return "Require takes at least one argument, valid-user or user/group names";
    if (!d->ap_requires)
        d->ap_requires = ostrel_make_array(cmd->pool, 2, sizeof(require_line));
    // The new element is filled in at once, because a later push may move the array's elements and
    // leave this pointer stale. The argument is kept whole, as one requirement string, together
    // with the methods it applies to.
    require_line *r = static_cast<require_line *>(ostrel_push_array(d->ap_requires));
    r->requirement = ostrel_pstrdup(cmd->pool, arg);
    r->method_mask = cmd->limited;
    return nullptr;
}

const char *set_satisfy(cmd_parms *cmd, void *dv, const char *arg) {
    static const keyword words[] = {{"all", SATISFY_ALL}, {"any", SATISFY_ANY}};
    // The value goes straight into the field. A word that matches neither keyword leaves the
    // earlier setting in place.
    if (!keyword_value(arg, words, &static_cast<core_dir_config *>(dv)->satisfy))
        return ostrel_pstrcat(cmd->pool, "Satisfy must be any or all, not ", arg, nullptr);
    return nullptr;
}

const char *set_order(cmd_parms *cmd, void *dv, const char *arg) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    static const keyword words[] = {{"deny,allow", ORDER_DENY_ALLOW},
                                    {"allow,deny", ORDER_ALLOW_DENY},
                                    {"mutual-failure", ORDER_MUTUAL_FAILURE}};
    int o;
    if (!keyword_value(arg, words, &o))
        return ostrel_pstrcat(cmd->pool, "unknown order \"", arg,
                              "\": use deny,allow, allow,deny or mutual-failure", nullptr);
    // There is one order for each method number, and bit i of cmd->limited selects slot i. A mask
    // of 5 sets slots 0 and 2; outside <Limit> the mask is -1, which has every bit set, so all
    // slots change.
    for (int i = 0; i < METHODS; i++)
        if (cmd->limited & (1 << i))
            d->order[i] = o;
    return nullptr;
}

// Decides whether parse_access reads the text as IPv4 or as a host name. Empty text gives false,
// so "/24" is not taken for an address and ends as an invalid network. Dots alone do pass here and
// are refused by the octet loop.
bool all_digits_and_dots(const char *s) {
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s)) && *s != '.')
            return false;
    return true;
}

// Sets the first bits bits of mask, with total the address size in bits (32 or 128). mask needs
// room for 16 bytes, as all of them are cleared first. For 20 of 32 the loop writes 255, 255 and
// then 0xff << 4, which the cast cuts to 240, giving 255.255.240.0.
void prefix_mask(unsigned char *mask, int bits, int total) {
    memset(mask, 0, 16);
    for (int i = 0; i < total / 8 && bits > 0; i++) {
        int b = bits >= 8 ? 8 : bits;
        mask[i] = static_cast<unsigned char>(0xff << (8 - b));
        bits -= b;
    }
}

/* Fills e from "all", "env=VAR", an address, a partial or masked network,
 * or a host name or domain suffix. */
const char *parse_access(pool *p, const char *where, access_entry *e) {
    // The forms are told apart in a fixed order: the keywords, then a colon for IPv6, then digits
    // and dots for IPv4, and what remains is a host name. Error texts leave out the directive's
    // name, which allow_cmd puts in front. On an error e may be partly filled and must not be
    // used.
    memset(e->addr, 0, sizeof e->addr);
    memset(e->mask, 0, sizeof e->mask);
    e->from = nullptr;
    if (!strcasecmp(where, "all")) {
        e->kind = ACCESS_ALL;
        return nullptr;
    }
    if (!strncasecmp(where, "env=", 4)) {
        if (!where[4])
            return "env= needs a variable name";
        e->kind = ACCESS_ENV;
        e->from = ostrel_pstrdup(p, where + 4);
        return nullptr;
    }
    std::string w = where, net, maskpart;
    // Without a slash, find gives npos and substr then takes the whole text, so net holds the
    // address in both cases.
    size_t slash = w.find('/');
    net = w.substr(0, slash);
    if (slash != std::string::npos)
        maskpart = w.substr(slash + 1);

    struct in6_addr a6;
    if (net.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, net.c_str(), &a6) != 1)
            return ostrel_pstrcat(p, "invalid IPv6 address ", where, nullptr);
        e->kind = ACCESS_IP6;
        memcpy(e->addr, &a6, 16);
        // An address without a prefix length stands for that one host, hence all 128 bits. With
        // "2001:db8::/32" only the first four mask bytes are 255.
        long bits = 128;
        if (slash != std::string::npos && !parse_long(maskpart.c_str(), 0, 128, &bits))
            return ostrel_pstrcat(p, "invalid IPv6 prefix length in ", where, nullptr);
        prefix_mask(e->mask, static_cast<int>(bits), 128);
        // Clears the bits outside the mask, so that addr can equal a client address that has been
        // masked the same way. Left in, they would keep such a comparison from matching.
        for (int i = 0; i < 16; i++)
            e->addr[i] &= e->mask[i];
        return nullptr;
    }
    if (all_digits_and_dots(net.c_str())) {
        e->kind = ACCESS_IP4;
        /* Partial addresses ("10.1" or "10.1.") mean the leading octets. */
        int octets = 0;
        const char *s = net.c_str();
        // Each pass reads one octet and the dot after it, so "10.1" and "10.1." both end with two
        // octets. A leading or doubled dot fails the digit test at the top of the pass.
        while (*s && octets < 4) {
            if (!isdigit(static_cast<unsigned char>(*s)))
                return ostrel_pstrcat(p, "invalid IP address ", where, nullptr);
            long v = 0;
            while (isdigit(static_cast<unsigned char>(*s))) {
                v = v * 10 + (*s++ - '0');
                // Tested after each digit, so a long run of digits is refused before v can
                // overflow.
                if (v > 255)
                    return ostrel_pstrcat(p, "invalid IP address ", where, nullptr);
            }
            e->addr[octets++] = static_cast<unsigned char>(v);
            if (*s == '.')
                s++;
            else if (*s)
                return ostrel_pstrcat(p, "invalid IP address ", where, nullptr);
        }
        // Text left over after four octets, as in "1.2.3.4.5", is refused here.
        if (*s)
            return ostrel_pstrcat(p, "invalid IP address ", where, nullptr);
        if (slash == std::string::npos) {
            prefix_mask(e->mask, octets * 8, 32);
        } else {
            if (octets != 4)
                return ostrel_pstrcat(p, "a network needs a full address: ", where, nullptr);
            long bits;
            struct in_addr m;
            // A prefix length is tried first, then a dotted mask such as 255.255.0.0. inet_pton
            // writes network byte order, the same layout prefix_mask produces, so the loop below
            // serves both.
            if (parse_long(maskpart.c_str(), 0, 32, &bits))
                prefix_mask(e->mask, static_cast<int>(bits), 32);
            else if (inet_pton(AF_INET, maskpart.c_str(), &m) == 1)
                memcpy(e->mask, &m, 4);
            else
                return ostrel_pstrcat(p, "invalid network mask in ", where, nullptr);
        }
        for (int i = 0; i < 4; i++)
            e->addr[i] &= e->mask[i];
        return nullptr;
    }
    // Host names take no mask, so a slash that gets this far, as in "example.com/24", is an error.
    if (slash != std::string::npos)
        return ostrel_pstrcat(p, "invalid network ", where, nullptr);
    // Wildcards are refused with the other characters; a domain suffix is written with its leading
    // dot, which is allowed and kept.
    for (const char *s = where; *s; s++)
        if (!isalnum(static_cast<unsigned char>(*s)) && *s != '.' && *s != '-' && *s != '_')
            return ostrel_pstrcat(p, "invalid host name ", where, nullptr);
    e->kind = ACCESS_HOST;
    e->from = ostrel_pstrdup(p, where);
    // Host names are stored in lower case because DNS names ignore case. The name from "env="
    // above keeps its case, as environment variable names are case-sensitive.
    ostrel_str_tolower(e->from);
    return nullptr;
}

const char *allow_cmd(cmd_parms *cmd, void *dv, const char *from, const char *where) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    if (strcasecmp(from, "from") != 0)
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, " must be followed by 'from'", nullptr);
    // The entry is built in a local and pushed only once parse_access has accepted it, so a bad
    // argument adds nothing to the list. parse_access does not set limited, so it is filled in
    // here.
    access_entry e;
    e.limited = cmd->limited;
    if (const char *err = parse_access(cmd->pool, where, &e))
        return ostrel_pstrcat(cmd->pool, cmd->cmd->name, " from: ", err, nullptr);
    // Allow and Deny share this function, and only whether cmd->info is null tells them apart.
    // Both arrays must exist before the first call, since they are not created on demand as
    // index_names is.
    array_header *list = cmd->info ? d->denys : d->allows;
    *static_cast<access_entry *>(ostrel_push_array(list)) = e;
    return nullptr;
}

const char *set_hostname_lookups(cmd_parms *cmd, void *dv, const char *arg) {
    static const keyword words[] = {{"on", HOSTNAME_LOOKUP_ON},
                                    {"off", HOSTNAME_LOOKUP_OFF},
                                    {"double", HOSTNAME_LOOKUP_DOUBLE}};
    // As in set_satisfy, the field itself receives the value and keeps its old one when the word
    // is unknown.
    if (!keyword_value(arg, words, &static_cast<core_dir_config *>(dv)->hostname_lookups))
        return ostrel_pstrcat(cmd->pool, "HostnameLookups must be On, Off or Double, not ", arg,
                              nullptr);
    return nullptr;
}

const char *set_use_canonical_name(cmd_parms *, void *dv, int on) {
    static_cast<core_dir_config *>(dv)->use_canonical_name = on ? 1 : 0;
    return nullptr;
}

const char *set_limit_req_body(cmd_parms *cmd, void *dv, const char *arg) {
    core_dir_config *d = static_cast<core_dir_config *>(dv);
    long v;
    // The upper bound is the largest value of a 32-bit long, so the same configuration is accepted
    // where long is that narrow.
    if (!parse_long(arg, 0, 2147483647L, &v))
        return range_error(cmd, 0, 2147483647L);
    d->limit_req_body = static_cast<unsigned long>(v);
    // Zero is a real setting, meaning no limit, so a separate flag records that the directive was
    // given.
    d->limit_req_body_set = 1;
    return nullptr;
}

/* A non-null cmd_data marks the Match forms of the sections, and Deny. */
char k_match[] = "match";
char k_deny[] = "deny";

/* Through void (*)(void), the type that casts to any function type. */
#define F(fn) reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(fn))

} // namespace

// Each row gives the name, function, info pointer, places where it is allowed, argument form and
// help text. F casts the function's type away, so the compiler cannot check the argument form
// against it: RAW_ARGS and TAKE1 need one text argument, ITERATE2 two, FLAG an int. A wrong
// pairing still compiles and then calls through the wrong type. The row with a null name ends the
// table and stops the join below.
const command_rec core_dir_cmds[] = {
    {"<VirtualHost", F(section_virtualhost), nullptr, RSRC_CONF, RAW_ARGS,
     "addresses of the virtual host"},
    {"<Directory", F(section_directory), nullptr, RSRC_CONF, RAW_ARGS,
     "a directory, a wildcard pattern or ~ and a regular expression"},
    {"<DirectoryMatch", F(section_directory), k_match, RSRC_CONF, RAW_ARGS, "a regular expression"},
    {"<Location", F(section_location), nullptr, RSRC_CONF, RAW_ARGS,
     "a URI prefix, a wildcard pattern or ~ and a regular expression"},
    {"<LocationMatch", F(section_location), k_match, RSRC_CONF, RAW_ARGS, "a regular expression"},
    {"<Files", F(section_files), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS,
     "a file name, a wildcard pattern or ~ and a regular expression"},
    {"<FilesMatch", F(section_files), k_match, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS,
     "a regular expression"},
    {"<Limit", F(ostrel_limit_section), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS,
     "methods"},
    {"<IfModule", F(section_ifmodule), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS,
     "a module name, or ! and a module name"},
    {"<IfDefine", F(section_ifdefine), nullptr, OR_ALL | RSRC_CONF | ACCESS_CONF, RAW_ARGS,
     "a definition name, or ! and a name"},
    {"Options", F(set_options), nullptr, OR_OPTIONS, RAW_ARGS,
     "None, All, or one or more of Indexes, Includes, IncludesNOEXEC, FollowSymLinks, "
     "SymLinksIfOwnerMatch, ExecCGI, MultiViews (with + or -)"},
    {"AllowOverride", F(set_override), nullptr, ACCESS_CONF | RSRC_CONF, RAW_ARGS,
     "None, All, or one or more of AuthConfig, FileInfo, Indexes, Limit, Options"},
    {"AddType", F(add_type), nullptr, OR_FILEINFO, ITERATE2,
     "a MIME type followed by one or more file extensions"},
    {"AddHandler", F(add_handler), nullptr, OR_FILEINFO, ITERATE2,
     "a handler name followed by one or more file extensions"},
    {"DefaultType", F(set_dir_string), const_cast<size_t *>(&k_default_type), OR_FILEINFO, TAKE1,
     "a MIME type"},
    {"DirectoryIndex", F(add_index), nullptr, OR_INDEXES, ITERATE, "one or more file names"},
    {"SetHandler", F(set_handler), nullptr, OR_FILEINFO, TAKE1, "a handler name or None"},
    {"ErrorDocument", F(set_error_document), nullptr, OR_FILEINFO, RAW_ARGS,
     "a status code followed by a \"text, a local URI or a URL"},
    {"AuthType", F(set_dir_string), const_cast<size_t *>(&k_auth_type), OR_AUTHCFG, TAKE1,
     "an authentication type"},
    {"AuthName", F(set_dir_string), const_cast<size_t *>(&k_auth_name), OR_AUTHCFG, TAKE1,
     "the realm"},
    {"Require", F(add_require), nullptr, OR_AUTHCFG, RAW_ARGS,
     "valid-user, or user/group followed by names"},
    {"Satisfy", F(set_satisfy), nullptr, OR_AUTHCFG, TAKE1, "any or all"},
    {"Order", F(set_order), nullptr, OR_LIMIT, TAKE1, "deny,allow, allow,deny or mutual-failure"},
    {"Allow", F(allow_cmd), nullptr, OR_LIMIT, ITERATE2,
     "'from' followed by hosts, addresses, networks, env=VAR or all"},
    {"Deny", F(allow_cmd), k_deny, OR_LIMIT, ITERATE2,
     "'from' followed by hosts, addresses, networks, env=VAR or all"},
    {"HostnameLookups", F(set_hostname_lookups), nullptr, ACCESS_CONF | RSRC_CONF, TAKE1,
     "On, Off or Double"},
    {"UseCanonicalName", F(set_use_canonical_name), nullptr, ACCESS_CONF | RSRC_CONF, FLAG,
     "On or Off"},
    {"LimitRequestBody", F(set_limit_req_body), nullptr, RSRC_CONF | OR_ALL, TAKE1,
     "bytes, 0 for no limit"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

namespace {
// Counts the end row too, so the two tables may hold 95 directives together. The join stops
// copying at that number without an error, so raise this before the tables outgrow it.
constexpr size_t kMaxCoreCommands = 96;
}

// Not const, since it is filled at start-up by the constructor below. Initialisers of static
// objects in other source files may run before that and must not read it.
command_rec core_cmds[kMaxCoreCommands];

namespace {
/* Joins the two tables once, before main (both are constant-initialised). */
struct JoinTables {
    JoinTables() {
        size_t n = 0;
        // The server directives come first and the per-directory ones follow in table order.
        // Testing n + 1 rather than n keeps one slot free for the end row.
        for (const command_rec *c = core_server_cmds; c->name && n + 1 < kMaxCoreCommands; c++)
            core_cmds[n++] = *c;
        for (const command_rec *c = core_dir_cmds; c->name && n + 1 < kMaxCoreCommands; c++)
            core_cmds[n++] = *c;
        // Code that walks the table stops at a null name, as the loops above do, so this row has
        // to come last.
        core_cmds[n] = command_rec{nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr};
    }
} join_tables;
} // namespace

} // namespace ostrel_config
