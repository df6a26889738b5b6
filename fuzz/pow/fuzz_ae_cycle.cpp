// Input: 2 bytes solution length (little-endian), 4 bytes chip nonce, then edge words
// (4 bytes each, native order) filling a record of at most 180 edges.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pow/ae.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const unsigned sol_len = data[0] | (data[1] << 8);
    uint32_t nonce;
    std::memcpy(&nonce, data + 2, 4);
    data += 6;
    size -= 6;

    uint8_t preimage[AE_PREIMAGE_LEN] = {};
    std::memset(preimage, 'A', 43);
    preimage[43] = '=';
    std::vector<uint32_t> edges(std::min<size_t>(size / 4, AE_MAX_EDGES));
    if (!edges.empty()) std::memcpy(edges.data(), data, edges.size() * 4);

    const int r = check_nonce_ae_core(preimage, nonce, ~0ull, edges, sol_len, 0, 0);
    if (r < CHECK_SHARE || r > CHECK_HW_ERROR) __builtin_trap();
    return 0;
}
