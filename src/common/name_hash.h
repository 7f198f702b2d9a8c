// The hash of a folder name stored with every name of a permission map.
//
// It folds ASCII letters and skips the bytes of multibyte characters, so it
// is equal for any two names that the lookup's comparison may call the
// same: the lookup, and the index of a wide folder, look only at the
// children whose stored hash is the component's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace detail {

inline uint32_t mix_in(uint32_t h, unsigned char c)
{
    h += c;
    h += h << 10;
    h ^= h >> 6;
    return h;
}

}  // namespace detail

inline uint32_t name_hash(const unsigned char* p, size_t len)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    uint32_t h = 0;
    size_t i = 0;
    // Eight ASCII bytes at a time (most names are ASCII): their lower-case
    // letters folded together, then mixed in one by one. The bytes after
    // the last eight, and any eight with a byte above ASCII, go one by one.
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & kHigh) != 0)
            break;
        // With every byte below 0x80, adding 0x80 - x sets a byte's high bit
        // exactly when it is x or more, and carries into no other byte.
        const uint64_t from_a = (word + (0x80 - 'a') * kOnes) & kHigh;
        const uint64_t past_z = (word + (0x80 - 'z' - 1) * kOnes) & kHigh;
        word -= (from_a & ~past_z) >> 2;  // 0x80 >> 2 is the case bit, 0x20
        for (int k = 0; k < 8; ++k, word >>= 8)
            h = detail::mix_in(h, static_cast<unsigned char>(word));
    }
    for (; i < len; ++i) {
        unsigned char c = p[i];
        if (c >= 0x80)
            continue;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h = detail::mix_in(h, c);
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // namespace orvane
