// The Prometheus text exposition (format version 0.0.4) of the board: its snapshot's
// figures and its state, as decided. Nothing is judged here.
#pragma once

#include <cstddef>
#include <string>

#include "api/board_state.h"
#include "api/snapshot.h"

// A reject reason is a pool's text: /metrics cuts its label to this many bytes.
constexpr size_t kRejectReasonLabelBytes = 128;
// The reasons a pool gives with the stratum error codes 21 to 25, and "NULL", under which a
// reject without a reason counts: /metrics writes each from the start, at 0.
constexpr const char* kKnownRejectReasons[] = {"Job not found",        "Duplicate share",
                                               "Low difficulty share", "Unauthorized worker",
                                               "Not subscribed",       "NULL"};

std::string format_metrics(const BoardSnapshot& board, const BoardState& state);
