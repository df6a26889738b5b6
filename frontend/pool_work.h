// The job snapshot: a pool's current job, embedded in the pool record and copied whole
// by the work generator and the nonce submit thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The CKB part of a job.
struct CkbJob {
    uint8_t header_hash[32] = {};
    uint8_t nonce[16] = {};   // extranonce1, then extranonce2
    uint8_t target[32] = {};  // big-endian
    double difficulty = 0;
    uint32_t height = 0;
};

struct PoolWork {
    int64_t pool_no = 0;
    CkbJob ckb;
    // Owned in every copy, so a copy never dangles when the pool replaces its job.
    std::optional<std::string> job_id;
    std::vector<uint8_t> extra;  // ckb: the extranonce2 bytes
    uint8_t cancel = 0;          // set by front-ends that withdraw a job
};
