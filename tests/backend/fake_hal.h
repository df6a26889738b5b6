// A device-operation table that records what the runtime sends and lets a test script
// what the chain answers, for runtimes that run without a board.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/hal.h"

struct FakeHal {
    std::mutex m;
    std::vector<std::vector<uint8_t>> reg_frames;
    std::vector<std::vector<uint8_t>> work_packets;
    std::vector<int> configured_bauds;
    // Called with each register frame; may queue reply bytes with reply().
    std::function<void(const std::vector<uint8_t>&)> on_reg_frame;
    std::vector<uint8_t> rx;  // bytes the next reads return
    int work_result = -1;     // -1: the packet length
    int pic_result = 0;
    uint8_t pic_flash[6] = {};

    void reply(const std::vector<uint8_t>& bytes) {
        rx.insert(rx.end(), bytes.begin(), bytes.end());
    }
    static FakeHal& instance();
    static const HalOps* ops();
    void reset();
};

// A 10-byte chip register reply with a correct CRC-5.
std::vector<uint8_t> chip_reply(uint32_t value, uint8_t addr, uint8_t reg);
