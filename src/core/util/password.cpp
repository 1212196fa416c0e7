/*
 * Password checks against crypt(3) hashes and the base64 coding of Basic
 * credentials. The check goes through the system's crypt library, so every
 * hash method it knows ($y$, $6$, $5$, $1$, DES ...) works; crypt_r keeps
 * it safe for the worker threads.
 */
#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "ostrel/util.h"

namespace {

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* A character's place in the alphabet, or -1 for one outside it. */
int b64_value(unsigned char c) {
    const char *at = c ? std::strchr(b64_alphabet, c) : nullptr;
    return at ? static_cast<int>(at - b64_alphabet) : -1;
}

/* Compares without stopping at the first difference, so the time taken
 * does not tell how much of a hash matched. */
bool same_text(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

extern "C" {

const char *ostrel_validate_password(const char *passwd, const char *hash) {
    if (!passwd || !hash || !*hash)
        return "password mismatch";
    /* struct crypt_data is large (tens of KB): keep it off the thread's stack */
    std::unique_ptr<struct crypt_data> data(new (std::nothrow) struct crypt_data);
    if (!data)
        return "out of memory checking the password";
    std::memset(data.get(), 0, sizeof *data);
    const char *out = crypt_r(passwd, hash, data.get());
    /* crypt_r reports an unusable hash with NULL or a text starting "*" */
    if (!out || out[0] == '*')
        return "password hash not recognised";
    return same_text(out, hash) ? nullptr : "password mismatch";
}

/* Decodes up to the first character outside the alphabet ("=" padding,
 * space, end). The result is NUL-terminated and may hold any bytes. */
char *ostrel_pbase64decode(pool *p, const char *bufcoded) {
    if (!bufcoded)
        bufcoded = "";
    while (*bufcoded == ' ' || *bufcoded == '\t')
        ++bufcoded;
    size_t n = 0;
    while (b64_value(static_cast<unsigned char>(bufcoded[n])) >= 0)
        ++n;
    char *out = static_cast<char *>(ostrel_palloc(p, n * 3 / 4 + 4));
    size_t o = 0;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc =
            (acc << 6) | static_cast<unsigned>(b64_value(static_cast<unsigned char>(bufcoded[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    out[o] = '\0';
    return out;
}

char *ostrel_pbase64encode(pool *p, const char *s) {
    if (!s)
        s = "";
    size_t n = std::strlen(s);
    const unsigned char *in = reinterpret_cast<const unsigned char *>(s);
    char *out = static_cast<char *>(ostrel_palloc(p, (n + 2) / 3 * 4 + 1));
    size_t o = 0, i = 0;
    for (; i + 2 < n; i += 3) {
        out[o++] = b64_alphabet[in[i] >> 2];
        out[o++] = b64_alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        out[o++] = b64_alphabet[((in[i + 1] & 15) << 2) | (in[i + 2] >> 6)];
        out[o++] = b64_alphabet[in[i + 2] & 63];
    }
    if (i < n) {
        out[o++] = b64_alphabet[in[i] >> 2];
        if (i + 1 < n) {
            out[o++] = b64_alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
            out[o++] = b64_alphabet[(in[i + 1] & 15) << 2];
        } else {
            out[o++] = b64_alphabet[(in[i] & 3) << 4];
            out[o++] = '=';
        }
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

} // extern "C"
