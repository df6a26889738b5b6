// Eaglesong: the sponge hash of the CKB proof of work (43 rounds of a 16-word ARX
// permutation, rate 256 bits, capacity 256 bits).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int EAGLESONG_ROUNDS = 43;
constexpr uint8_t EAGLESONG_DELIMITER = 0x06;

extern const int num_rounds;  // 43
extern const int rate;        // 256 bits: 8 state words absorbed or squeezed per block
extern const int capacity;    // 256 bits
extern const uint32_t bit_matrix[16 * 16];
extern const uint32_t coefficients[16 * 3];
extern const uint32_t injection_constants[EAGLESONG_ROUNDS * 16];

// Applies `num_rounds` rounds to the 16-word state in place (the fully unrolled form).
void EaglesongPermutation(uint32_t state[16]);

// The same permutation written as the plain round loop; must equal EaglesongPermutation.
void EaglesongPermutationPlain(uint32_t state[16]);

// The sponge: absorbs `input` followed by `delimiter` (bytes packed most significant
// first into 32-bit words), squeezes output_length bytes (a multiple of 32; state words
// 0-7 each least significant byte first). Allocates nothing.
void EaglesongSponge(uint8_t* output, size_t output_length, const uint8_t* input,
                     size_t input_length, uint8_t delimiter);

// EaglesongSponge with a 32-byte output and delimiter 0x06.
void EaglesongHash(uint8_t output[32], const uint8_t* input, size_t input_length);
