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

// The sponge in two steps, for inputs that share leading whole blocks (the CKB pow hash is
// the first block of every nonce's input). EaglesongAbsorbPrefix sets `state` to the state
// after absorbing `blocks` 32-byte blocks of `prefix`; EaglesongSpongeFrom continues from
// such a state with the rest of the input and squeezes, so that
// EaglesongSpongeFrom(prefix state, rest) equals EaglesongSponge(prefix followed by rest).
// Both allocate nothing; `prefix_state` is not modified.
void EaglesongAbsorbPrefix(uint32_t state[16], const uint8_t* prefix, size_t blocks);
void EaglesongSpongeFrom(const uint32_t prefix_state[16], uint8_t* output, size_t output_length,
                         const uint8_t* rest, size_t rest_length, uint8_t delimiter);

// EaglesongSponge with a 32-byte output and delimiter 0x06.
void EaglesongHash(uint8_t output[32], const uint8_t* input, size_t input_length);
