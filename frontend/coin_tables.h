// The coins' front-end table constructors. The table of coins (coins.cpp) names them in
// its rows; each returns a new copy of its coin's table (word 0 still zero).
#pragma once

#include "pool/protocol.h"

FrontendRuntime* frontend_runtime_beam();
FrontendRuntime* frontend_runtime_grin29();
FrontendRuntime* frontend_runtime_vbk();
FrontendRuntime* frontend_runtime_ckb();
FrontendRuntime* frontend_runtime_ae();
