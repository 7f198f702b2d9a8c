// Case-insensitive name comparison. ASCII letters are folded here; as soon
// as both names hold a non-ASCII byte at the deciding position the answer is
// 2 and the caller defers to Samba's multibyte comparison, so names are
// judged exactly as the SMB server itself compares them.
//
// Samba's comparison is bound at run time from its utility library (a build
// setting). The library handle and the two functions are resolved once per
// process and kept: the lookup calls this on every checked operation, and a
// symbol lookup per call would only repeat the same answer.
#include <dlfcn.h>

#include <cstdlib>

#include "common/log.h"
#include "orvane/orvane_utils.h"

#ifndef ORVANE_SAMBA_UTIL_LIB
#define ORVANE_SAMBA_UTIL_LIB "/usr/lib/x86_64-linux-gnu/libsamba-util.so.0"
#endif

namespace {

unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

void* samba_library()
{
    static void* handle = [] {
        void* h = dlopen(ORVANE_SAMBA_UTIL_LIB, RTLD_LAZY);
        if (h == nullptr) {
            OV_ERROR("Failed to open samba common lib: %s", dlerror());
            std::exit(1);
        }
        return h;
    }();
    return handle;
}

template <typename Fn>
Fn samba_function(const char* name)
{
    void* handle = samba_library();
    void* fn = dlsym(handle, name);
    if (fn == nullptr) {
        OV_ERROR("Failed to find samba %s pointer : %s", name, dlerror());
        dlclose(handle);
        std::exit(1);
    }
    return reinterpret_cast<Fn>(fn);
}

using strcasecmp_m_fn = int (*)(const char*, const char*);
using strncasecmp_m_fn = int (*)(const char*, const char*, size_t);

}  // namespace

extern "C" ORVANE_API int orvane_strncasecmp(const char* s1, const char* s2, int n) noexcept
{
    if (n < 1)
        return 0;
    for (int i = 0; i < n; ++i) {
        const auto c1 = static_cast<unsigned char>(s1[i]);
        const auto c2 = static_cast<unsigned char>(s2[i]);
        if (c1 == '\0')
            return c2 != '\0' ? -1 : 0;
        if (c2 == '\0')
            return 1;
        const bool ascii1 = c1 < 0x80;
        const bool ascii2 = c2 < 0x80;
        if (ascii1 && ascii2) {
            const unsigned char u1 = ascii_upper(c1);
            const unsigned char u2 = ascii_upper(c2);
            if (u1 != u2)
                return u1 > u2 ? 1 : -1;
            continue;
        }
        if (ascii1)
            return -1;
        if (ascii2)
            return 1;
        return 2;
    }
    return 0;
}

extern "C" ORVANE_API int strcasecmp_m_wrapper(const char* s1, const char* s2) noexcept
{
    static const auto fn = samba_function<strcasecmp_m_fn>("strcasecmp_m");
    return fn(s1, s2);
}

extern "C" ORVANE_API int strncasecmp_m_wrapper(const char* s1, const char* s2, size_t n) noexcept
{
    static const auto fn = samba_function<strncasecmp_m_fn>("strncasecmp_m");
    return fn(s1, s2, n);
}
