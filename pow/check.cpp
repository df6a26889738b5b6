/*
 * Counts the zero bits a byte string starts with, stopping at its first nonzero byte.
 */
#include "pow/check.h"

unsigned leading_zero_bits(const uint8_t* data, size_t length) {
    unsigned zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == 0) {
            zeros += 8;
            continue;
        }
        // __builtin_clz counts over 32 bits, hence the 24 taken off: byte 0x10 gives 27 - 24 = 3.
        return zeros + static_cast<unsigned>(__builtin_clz(data[i])) - 24;
    }
    return zeros;
}
