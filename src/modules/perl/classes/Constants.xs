/*
 * Ostrel::Constants: the server's numeric constants as Perl constant subs,
 * created on first use through the package's AUTOLOAD (which calls
 * __AUTOLOAD here) or, for the names of the export tag "common", when the
 * package is bootstrapped; and four subs that return strings
 * (SERVER_VERSION, SERVER_BUILT, DECLINE_CMD, DIR_MAGIC_TYPE).
 */
#include "interp/tolvane.h"

struct constant_entry {
    const char *name;
    IV value;
};

/* Name -> value; looked up among the names that share the first letter.
 * MAX_HEADERS and SERVICE_UNAVAILABLE are known but have no value here. */
static const struct constant_entry constant_table[] = {
    {"ACCESS_CONF", ACCESS_CONF},
    {"AUTH_REQUIRED", AUTH_REQUIRED},
    {"BAD_GATEWAY", BAD_GATEWAY},
    {"BAD_REQUEST", BAD_REQUEST},
    {"CONTINUE", DECLINED},
    {"DECLINED", DECLINED},
    {"DOCUMENT_FOLLOWS", DOCUMENT_FOLLOWS},
    {"DONE", DONE},
    {"DYNAMIC_MODULE_LIMIT", DYNAMIC_MODULE_LIMIT},
    {"FORBIDDEN", FORBIDDEN},
    {"HTTP_ACCEPTED", HTTP_ACCEPTED},
    {"HTTP_BAD_GATEWAY", HTTP_BAD_GATEWAY},
    {"HTTP_BAD_REQUEST", HTTP_BAD_REQUEST},
    {"HTTP_CONFLICT", HTTP_CONFLICT},
    {"HTTP_CONTINUE", HTTP_CONTINUE},
    {"HTTP_CREATED", HTTP_CREATED},
    {"HTTP_FORBIDDEN", HTTP_FORBIDDEN},
    {"HTTP_GATEWAY_TIME_OUT", HTTP_GATEWAY_TIME_OUT},
    {"HTTP_GONE", HTTP_GONE},
    {"HTTP_INTERNAL_SERVER_ERROR", HTTP_INTERNAL_SERVER_ERROR},
    {"HTTP_LENGTH_REQUIRED", HTTP_LENGTH_REQUIRED},
    {"HTTP_METHOD_NOT_ALLOWED", HTTP_METHOD_NOT_ALLOWED},
    {"HTTP_MOVED_PERMANENTLY", HTTP_MOVED_PERMANENTLY},
    {"HTTP_MOVED_TEMPORARILY", HTTP_MOVED_TEMPORARILY},
    {"HTTP_MULTIPLE_CHOICES", HTTP_MULTIPLE_CHOICES},
    {"HTTP_NON_AUTHORITATIVE", HTTP_NON_AUTHORITATIVE},
    {"HTTP_NOT_ACCEPTABLE", HTTP_NOT_ACCEPTABLE},
    {"HTTP_NOT_FOUND", HTTP_NOT_FOUND},
    {"HTTP_NOT_IMPLEMENTED", HTTP_NOT_IMPLEMENTED},
    {"HTTP_NOT_MODIFIED", HTTP_NOT_MODIFIED},
    {"HTTP_NO_CONTENT", HTTP_NO_CONTENT},
    {"HTTP_OK", HTTP_OK},
    {"HTTP_PARTIAL_CONTENT", HTTP_PARTIAL_CONTENT},
    {"HTTP_PAYMENT_REQUIRED", HTTP_PAYMENT_REQUIRED},
    {"HTTP_PRECONDITION_FAILED", HTTP_PRECONDITION_FAILED},
    {"HTTP_PROXY_AUTHENTICATION_REQUIRED", HTTP_PROXY_AUTHENTICATION_REQUIRED},
    {"HTTP_REQUEST_ENTITY_TOO_LARGE", HTTP_REQUEST_ENTITY_TOO_LARGE},
    {"HTTP_REQUEST_TIME_OUT", HTTP_REQUEST_TIME_OUT},
    {"HTTP_REQUEST_URI_TOO_LARGE", HTTP_REQUEST_URI_TOO_LARGE},
    {"HTTP_RESET_CONTENT", HTTP_RESET_CONTENT},
    {"HTTP_SEE_OTHER", HTTP_SEE_OTHER},
    {"HTTP_SERVICE_UNAVAILABLE", HTTP_SERVICE_UNAVAILABLE},
    {"HTTP_SWITCHING_PROTOCOLS", HTTP_SWITCHING_PROTOCOLS},
    {"HTTP_UNAUTHORIZED", HTTP_UNAUTHORIZED},
    {"HTTP_UNSUPPORTED_MEDIA_TYPE", HTTP_UNSUPPORTED_MEDIA_TYPE},
    {"HTTP_USE_PROXY", HTTP_USE_PROXY},
    {"HTTP_VARIANT_ALSO_VARIES", HTTP_VARIANT_ALSO_VARIES},
    {"HTTP_VERSION_NOT_SUPPORTED", HTTP_VERSION_NOT_SUPPORTED},
    {"HUGE_STRING_LEN", HUGE_STRING_LEN},
    {"METHODS", METHODS},
    {"MODULE_MAGIC_NUMBER", MODULE_MAGIC_NUMBER},
    {"MOVED", MOVED},
    {"MAX_STRING_LEN", MAX_STRING_LEN},
    {"M_CONNECT", M_CONNECT},
    {"M_COPY", M_COPY},
    {"M_DELETE", M_DELETE},
    {"M_GET", M_GET},
    {"M_INVALID", M_INVALID},
    {"M_LOCK", M_LOCK},
    {"M_MKCOL", M_MKCOL},
    {"M_MOVE", M_MOVE},
    {"M_OPTIONS", M_OPTIONS},
    {"M_PATCH", M_PATCH},
    {"M_POST", M_POST},
    {"M_PROPFIND", M_PROPFIND},
    {"M_PROPPATCH", M_PROPPATCH},
    {"M_PUT", M_PUT},
    {"M_TRACE", M_TRACE},
    {"M_UNLOCK", M_UNLOCK},
    {"NOT_AUTHORITATIVE", DECLINED},
    {"NOT_FOUND", NOT_FOUND},
    {"NOT_IMPLEMENTED", NOT_IMPLEMENTED},
    {"OK", OK},
    {"OPT_ALL", OPT_ALL},
    {"OPT_EXECCGI", OPT_EXECCGI},
    {"OPT_INCLUDES", OPT_INCLUDES},
    {"OPT_INCNOEXEC", OPT_INCNOEXEC},
    {"OPT_INDEXES", OPT_INDEXES},
    {"OPT_MULTI", OPT_MULTI},
    {"OPT_NONE", OPT_NONE},
    {"OPT_SYM_LINKS", OPT_SYM_LINKS},
    {"OPT_SYM_OWNER", OPT_SYM_OWNER},
    {"OPT_UNSET", OPT_UNSET},
    {"OR_ALL", OR_ALL},
    {"OR_AUTHCFG", OR_AUTHCFG},
    {"OR_FILEINFO", OR_FILEINFO},
    {"OR_INDEXES", OR_INDEXES},
    {"OR_LIMIT", OR_LIMIT},
    {"OR_NONE", OR_NONE},
    {"OR_OPTIONS", OR_OPTIONS},
    {"OR_UNSET", OR_UNSET},
    {"REDIRECT", REDIRECT},
    {"REMOTE_DOUBLE_REV", REMOTE_DOUBLE_REV},
    {"REMOTE_HOST", REMOTE_HOST},
    {"REMOTE_NAME", REMOTE_NAME},
    {"REMOTE_NOLOOKUP", REMOTE_NOLOOKUP},
    {"REQUEST_CHUNKED_DECHUNK", REQUEST_CHUNKED_DECHUNK},
    {"REQUEST_CHUNKED_ERROR", REQUEST_CHUNKED_ERROR},
    {"REQUEST_CHUNKED_PASS", REQUEST_CHUNKED_PASS},
    {"REQUEST_NO_BODY", REQUEST_NO_BODY},
    {"RESPONSE_CODES", RESPONSE_CODES},
    {"RSRC_CONF", RSRC_CONF},
    {"SATISFY_ALL", SATISFY_ALL},
    {"SATISFY_ANY", SATISFY_ANY},
    {"SATISFY_NOSPEC", SATISFY_NOSPEC},
    {"SERVER_ERROR", SERVER_ERROR},
    {"USE_LOCAL_COPY", USE_LOCAL_COPY},
    {NULL, 0},
};

/* The directive argument kinds, compared when the table has no match. */
static const struct constant_entry args_how_table[] = {
    {"RAW_ARGS", RAW_ARGS}, {"TAKE1", TAKE1},     {"TAKE2", TAKE2},       {"ITERATE", ITERATE},
    {"ITERATE2", ITERATE2}, {"FLAG", FLAG},       {"NO_ARGS", NO_ARGS},   {"TAKE12", TAKE12},
    {"TAKE3", TAKE3},       {"TAKE23", TAKE23},   {"TAKE123", TAKE123},   {NULL, 0},
};

IV tolvane_constant(const char *name)
{
    if (!name || name[0] < 'A' || name[0] > 'Z') {
        errno = EINVAL;
        return 0;
    }
    for (const struct constant_entry *e = constant_table; e->name; ++e) {
        if (e->name[0] == name[0] && strcmp(e->name, name) == 0) {
            errno = 0;
            return e->value;
        }
    }
    for (const struct constant_entry *e = args_how_table; e->name; ++e) {
        if (strcmp(e->name, name) == 0) {
            errno = 0;
            return e->value;
        }
    }
    errno = EINVAL;
    return 0;
}

/* Creates the constant sub NAME in Ostrel::Constants. A forward
 * declaration without a prototype (made by taking \&NAME before the
 * constant existed) first gets the empty prototype, so that turning it
 * into a constant does not warn about a prototype mismatch. */
static void define_constant(pTHX_ const char *name, IV value)
{
    HV *stash = gv_stashpvs("Ostrel::Constants", GV_ADD);
    SV **gvp = hv_fetch(stash, name, (I32)strlen(name), 0);
    if (gvp && isGV(*gvp)) {
        GV *gv = (GV *)*gvp;
        CV *stub = GvCV(gv);
        if (stub && !CvROOT(stub) && !CvXSUB(stub) && !SvPOK((SV *)stub) && !GvCVGEN(gv))
            sv_setpvs((SV *)stub, "");
    }
    newCONSTSUB(stash, name, newSViv(value));
}

/* The predefinition of the names of the export tag "common". */
static void predefine_common(pTHX)
{
    HV *tags = get_hv("Ostrel::Constants::EXPORT_TAGS", GV_ADD);
    SV **common = hv_fetchs(tags, "common", 0);
    if (!common || !SvROK(*common) || SvTYPE(SvRV(*common)) != SVt_PVAV)
        return;
    AV *names = (AV *)SvRV(*common);
    for (SSize_t i = 0; i <= AvFILL(names); ++i) {
        SV **n = av_fetch(names, i, 0);
        if (!n)
            continue;
        const char *name = SvPV_nolen(*n);
        define_constant(aTHX_ name, tolvane_constant(name));
    }
}

MODULE = Ostrel::Constants		PACKAGE = Ostrel::Constants

PROTOTYPES: DISABLE

BOOT:
    tolvane_require_module("Ostrel::Constants::Exports", NULL);
    predefine_common(aTHX);

void
__AUTOLOAD()
  CODE:
    SV *full = get_sv("Ostrel::Constants::AUTOLOAD", GV_ADD);
    STRLEN len;
    const char *name = SvPV(full, len);
    name = len > 19 ? name + 19 : "";
    IV value = tolvane_constant(name);
    if (errno)
        croak("Your vendor has not defined Ostrel::Constants macro `%s'", name);
    define_constant(aTHX_ name, value);
    XSRETURN_EMPTY;

SV *
SERVER_VERSION()
  ALIAS:
    SERVER_BUILT = 1
    DECLINE_CMD = 2
    DIR_MAGIC_TYPE = 3
  CODE:
    switch (ix) {
    case 0: RETVAL = newSVpv(ostrel_get_server_version(), 0); break;
    case 1: RETVAL = newSVpv(ostrel_get_server_built(), 0); break;
    case 2: RETVAL = newSVpv(DECLINE_CMD, 0); break;
    default: RETVAL = newSVpv(DIR_MAGIC_TYPE, 0); break;
    }
  OUTPUT:
    RETVAL
