// BEAM: the pool judges Equihash solutions, so the check accepts every decoded answer.
// Also the packed difficulty that BEAM jobs carry.
#pragma once

#include <cstdint>

#include "pow/check.h"

// Every answer that decoded is a share.
int check_nonce_beam_core();

// Packed difficulty: order in bits 24-31, mantissa in bits 0-23 with an implicit leading
// 1; the value is (2^24 + mantissa) x 2^(order - 24).
double beam_unpack_difficulty(uint32_t packed);
