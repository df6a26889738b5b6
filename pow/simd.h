// The vector units the checks' fast paths use. A fast path is compiled only for its own
// architecture, inside functions that carry the unit's target attribute (the default flags
// assume only the baseline instruction set), and runs only where the processor reports the
// unit; everywhere else its portable twin runs, and the tests compare the two.
//   x86-64  AVX2 (four 64-bit lanes per register)
//   32-bit ARM  NEON (two 64-bit lanes per register): Debian's armhf baseline has no NEON,
//           the board's Cortex-A9 has it, and the kernel says so in the hardware caps
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BASALT_POW_AVX2 1
#define BASALT_AVX2_FN __attribute__((target("avx2")))
#endif

#if defined(__arm__) && (defined(__ARM_NEON) || (defined(__GNUC__) && !defined(__clang__)))
#define BASALT_POW_NEON 1
#if defined(__ARM_NEON)
#define BASALT_NEON_FN
#else
#define BASALT_NEON_FN __attribute__((target("fpu=neon")))
#endif
// The helpers of the NEON functions: inlined into them, with the same target.
#define BASALT_NEON_INLINE BASALT_NEON_FN inline __attribute__((always_inline))
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace pow_internal {

#ifdef BASALT_POW_AVX2
inline bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

#ifdef BASALT_POW_NEON
inline bool have_neon() {
#if defined(__ARM_NEON)
    return true;  // the whole build assumes it
#else
    static const bool yes = (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
    return yes;
#endif
}
#endif

}  // namespace pow_internal

// The vector unit the dispatched fast paths use on this processor: "avx2", "neon", or
// "none" (only the portable paths run).
inline const char* pow_vector_unit() {
#if defined(BASALT_POW_AVX2)
    if (pow_internal::have_avx2()) return "avx2";
#elif defined(BASALT_POW_NEON)
    if (pow_internal::have_neon()) return "neon";
#endif
    return "none";
}
