// Bytes on a voltage controller's I2C link: requests of any shape, with reads between.
#include <cstddef>
#include <cstdint>

#include "sim/pic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    basalt::sim::Pic pic;
    for (size_t i = 0; i < size; ++i) {
        // A byte with all bits set stands for a read of a few reply bytes.
        if (data[i] == 0xFF) {
            for (int k = 0; k < 40; ++k) (void)pic.read_byte();
        } else {
            pic.write_byte(data[i]);
        }
    }
    return 0;
}
