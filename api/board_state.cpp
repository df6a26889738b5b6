#include "api/board_state.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<StartStage> current_stage{StartStage::options};
std::atomic<int64_t> stage_since{0};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

const char* start_stage_name(StartStage stage) {
    switch (stage) {
        case StartStage::options:
            return "options";
        case StartStage::fans:
            return "fans";
        case StartStage::chains:
            return "chains";
        case StartStage::chips:
            return "chips";
        case StartStage::pool_wait:
            return "pool_wait";
        case StartStage::mining:
            return "mining";
        case StartStage::no_pool:
            return "no_pool";
    }
    return "unknown";
}

int64_t process_start_time() {
    static const int64_t started = now_seconds();
    return started;
}

void set_start_stage(StartStage stage) {
    process_start_time();
    current_stage.store(stage);
    stage_since.store(now_seconds());
}

StartStage start_stage() { return current_stage.load(); }

int64_t start_stage_since() {
    const int64_t since = stage_since.load();
    return since != 0 ? since : process_start_time();
}
