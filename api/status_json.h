// /status.json, the status page's data: the board's snapshot and its state, as decided,
// in one JSON object. Nothing is judged here.
#pragma once

#include <string>

#include "api/board_state.h"
#include "api/snapshot.h"

std::string format_status_json(const BoardSnapshot& board, const BoardState& state);
