// The hash of a folder name stored with every name of a permission map.
//
// It folds ASCII letters and skips the bytes of multibyte characters, so it
// is equal for any two names that the lookup's comparison may call the
// same: the lookup, and the index of a wide folder, look only at the
// children whose stored hash is the component's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline uint32_t name_hash(const unsigned char* p, size_t len)
{
    uint32_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = p[i];
        if (c >= 0x80)
            continue;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h += c;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // namespace orvane
