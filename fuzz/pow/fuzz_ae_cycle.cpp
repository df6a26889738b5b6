// Input: 2 bytes solution length (little-endian), 1 flag byte, 4 bytes chip nonce (native
// order), then edge words (4 bytes each, native order) filling a record of at most 180
// edges. Flag bit 0 set: 48 pre-image bytes (the header hash's base64 and the upper nonce
// word) follow the flag byte, so a real proof makes a seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pow/ae.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const unsigned sol_len = data[0] | (data[1] << 8);
    const bool own_preimage = data[2] & 1;
    data += 3;
    size -= 3;

    constexpr size_t kGivenPreimage = 48;
    uint8_t preimage[AE_PREIMAGE_LEN] = {};
    std::memset(preimage, 'A', 43);
    preimage[43] = '=';
    if (own_preimage) {
        const size_t n = std::min(size, kGivenPreimage);
        std::memcpy(preimage, data, n);
        data += n;
        size -= n;
    }
    if (size < 4) return 0;
    uint32_t nonce;
    std::memcpy(&nonce, data, 4);
    data += 4;
    size -= 4;
    std::vector<uint32_t> edges(std::min<size_t>(size / 4, AE_MAX_EDGES));
    if (!edges.empty()) std::memcpy(edges.data(), data, edges.size() * 4);

    const int r = check_nonce_ae_core(preimage, nonce, ~0ull, edges, sol_len, 0, 0);
    if (r < CHECK_SHARE || r > CHECK_HW_ERROR) __builtin_trap();
    return 0;
}
