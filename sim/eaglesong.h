// Eaglesong, the ckb proof-of-work hash, as the simulated ckb chips search with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace basalt::sim {

// The 32-byte digest of `length` bytes.
void eaglesong(const uint8_t* input, size_t length, uint8_t out[32]);

// Leading zero bits of a digest, byte 0 first, bit 7 first.
int leading_zero_bits(const uint8_t digest[32]);

// One work's search: the 48-byte input (pow hash, then the 16-byte nonce field) with its
// first block absorbed once, so that each nonce costs one permutation.
class CkbSearch {
public:
    explicit CkbSearch(const uint8_t input[48]);
    // Leading zero bits of the hash with the input's last five bytes replaced by `nonce5`.
    int zero_bits(const uint8_t nonce5[5]) const;

private:
    uint8_t input_[48];
    uint32_t first_block_[16] = {};
};

}  // namespace basalt::sim
