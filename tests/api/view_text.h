// The writers' texts of a snapshot, with its state decided as the web listener decides it.
#pragma once

#include <string>

#include "api/board_state.h"
#include "api/metrics.h"
#include "api/status_json.h"

inline std::string metrics_of(const BoardSnapshot& b) { return format_metrics(b, board_state(b)); }
inline std::string status_json_of(const BoardSnapshot& b) {
    return format_status_json(b, board_state(b));
}
