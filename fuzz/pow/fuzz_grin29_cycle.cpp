// Input: 2 bytes solution length (little-endian), then edge words (4 bytes each, native
// order) filling a record of at most 180 edges. Byte 2 bit 0 set: a 246-byte header follows
// the length, and its bytes 238-245 give the nonce (so a real proof makes a seed).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pow/grin29.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned sol_len = data[0] | (data[1] << 8);
    const bool own_header = data[2] & 1;
    data += 3;
    size -= 3;

    uint8_t header[GRIN29_HEADER_LEN] = {};
    uint64_t nonce = 0x5eed;
    if (own_header) {
        const size_t n = size < sizeof header ? size : sizeof header;
        std::memcpy(header, data, n);
        data += n;
        size -= n;
        nonce = 0;
        for (int i = 0; i < 8; ++i) nonce = (nonce << 8) | header[238 + i];
    }
    std::vector<uint32_t> edges(std::min<size_t>(size / 4, GRIN29_MAX_EDGES));
    if (!edges.empty()) std::memcpy(edges.data(), data, edges.size() * 4);

    const int r = check_nonce_grin29_core(header, nonce, ~0ull, edges, sol_len, 0, 0);
    if (r < CHECK_SHARE || r > CHECK_HW_ERROR) __builtin_trap();
    return 0;
}
