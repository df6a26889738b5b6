#include "pow/ckb.h"

#include <cstring>

#include "base/log.h"
#include "pow/eaglesong.h"

int check_nonce_ckb_core(const uint8_t input[CKB_INPUT_LEN], const uint8_t nonce[CKB_NONCE_LEN],
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[CKB_TARGET_LEN], uint8_t* digest_out,
                         unsigned ticket) {
    CkbMidstate mid;
    ckb_midstate(mid, input);
    return check_nonce_ckb_from(mid, nonce, reported_diff, expected_diff, target, digest_out,
                                ticket);
}

void ckb_midstate(CkbMidstate& mid, const uint8_t pow_hash[32]) {
    std::memcpy(mid.pow_hash, pow_hash, sizeof mid.pow_hash);
    EaglesongAbsorbPrefix(mid.state, pow_hash, 1);
}

int check_nonce_ckb_from(const CkbMidstate& mid, const uint8_t nonce[CKB_NONCE_LEN],
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[CKB_TARGET_LEN], uint8_t* digest_out,
                         unsigned ticket) {
    uint8_t digest[32];
    EaglesongSpongeFrom(mid.state, digest, sizeof digest, nonce, CKB_NONCE_LEN,
                        EAGLESONG_DELIMITER);
    if (digest_out) std::memcpy(digest_out, digest, sizeof digest);
    return judge_nonce_ckb(digest, reported_diff, expected_diff, target, ticket);
}

int judge_nonce_ckb(const uint8_t digest[32], uint8_t reported_diff, uint32_t expected_diff,
                    const uint8_t target[CKB_TARGET_LEN], unsigned ticket) {
    const auto calc = static_cast<uint8_t>(leading_zero_bits(digest, 32));
    if (calc < ticket) {
        applog(LOG_DEBUG, "hw error calculate diff %d ans diff %d TICKET_MASK_CKB %d\n", calc,
               reported_diff, ticket);
        return CHECK_HW_ERROR;
    }
    if (calc != reported_diff) {
        applog(LOG_DEBUG, "diff not match (%d!=%d) expected diff %d\n", calc, reported_diff,
               expected_diff);
        return CHECK_DIFF_MISMATCH;
    }
    if (expected_diff > calc) {
        applog(LOG_DEBUG, "hw diff (%d<%d) not reach pool\n", reported_diff, expected_diff);
        return CHECK_BELOW_TARGET;
    }
    for (int i = 0; i < CKB_TARGET_LEN; ++i) {
        if (digest[i] < target[i]) return CHECK_SHARE;
        if (digest[i] > target[i]) {
            applog(LOG_DEBUG, "hw diff (%d<%d) not reach pool\n", reported_diff, expected_diff);
            return CHECK_BELOW_TARGET;
        }
    }
    return CHECK_SHARE;  // a digest equal to the target meets it
}
