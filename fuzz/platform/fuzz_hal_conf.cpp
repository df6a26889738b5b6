// Board descriptions of any shape: every accessor must stay within the tables.
#include <cstddef>
#include <cstdint>

#include "platform/hal_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (hal_load_conf_text(reinterpret_cast<const char*>(data), size) == 0) {
        for (int id = -2; id < 18; ++id) {
            hal_chain_uart_addr(id);
            hal_chain_plug_addr(id);
            hal_chain_reset_addr(id);
            hal_fan_addr(id);
            hal_fan_max_speed(id);
        }
        hal_chain_max_num();
        hal_fan_number();
        hal_led_red_addr();
        hal_key_ipreport_addr();
    }
    return 0;
}
