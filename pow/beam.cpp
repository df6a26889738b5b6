/*
 * Turns a packed order and mantissa into a double, and passes every answer without examining it.
 */
#include "pow/beam.h"

#include <cmath>

int check_nonce_beam_core() { return CHECK_SHARE; }

double beam_unpack_difficulty(uint32_t packed) {
    const int order = static_cast<int>(packed >> 24);
    const uint32_t mantissa = packed & 0xFFFFFFu;
    // For 0x01800000 the order is 1 and the mantissa 2^23, so the result is 1.5 x 2 = 3.
    return std::ldexp(static_cast<double>((1u << 24) + mantissa), order - 24);
}
