#include "pow/blake2b.h"

#include <blake2.h>

int blake2b(uint8_t out[32], const void* in, size_t in_length)
{
    return ::blake2b(out, in, nullptr, 32, in_length, 0) == 0 ? 0 : -1;
}
