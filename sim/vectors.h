// Known answers the simulated chips report when their work covers one: loaded from the
// known-answer vector files, whichever coin's format each entry has.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace basalt::sim {

struct CkbGolden {
    std::array<uint8_t, 48> input{};  // Eaglesong input: pow hash, then the 16-byte nonce
    int zero_bits = 0;
};

struct VbkGolden {
    std::array<uint8_t, 64> header{};  // nonce in bytes 60-63, most significant first
    int zero_bits = 0;
};

struct Grin29Golden {
    std::array<uint8_t, 238> pre_pow{};
    uint64_t nonce = 0;
    std::vector<uint32_t> edges;  // 42, ascending
};

struct AeGolden {
    std::array<uint8_t, 32> header_hash{};
    uint64_t nonce = 0;  // low half: the chip's nonce; high half: the work's upper word
    std::vector<uint32_t> edges;
};

struct Goldens {
    std::vector<CkbGolden> ckb;
    std::vector<VbkGolden> vbk;
    std::vector<Grin29Golden> grin29;
    std::vector<AeGolden> ae;

    size_t size() const { return ckb.size() + vbk.size() + grin29.size() + ae.size(); }
    // Adds every usable entry of one file. False, with a one-line reason naming the file,
    // when it cannot be read or is malformed: not JSON, no "vectors" list, an entry of a
    // known kind whose fields do not decode, or no entry the chips could report.
    bool load_file(const std::string& path, std::string& error);
    // The files of a vectors directory that the chips of `algo` answer from (none for
    // beam); each one must be there and load.
    bool load_dir(const std::string& dir, const std::string& algo, std::string& error);
    // The names of those files.
    static std::vector<std::string> files_for(const std::string& algo);
};

}  // namespace basalt::sim
