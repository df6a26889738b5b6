# insn_pow: one proof-of-work check run N times, for instruction counts under an emulator
# (scripts/insn-count.sh). It needs no benchmark library, so it builds with the pow library
# in every tree, the board's included.
add_executable(insn_pow ${CMAKE_CURRENT_LIST_DIR}/insn_pow.cpp)
target_link_libraries(insn_pow PRIVATE basalt_pow PkgConfig::JANSSON PkgConfig::LIBB2)
target_compile_definitions(insn_pow PRIVATE BASALT_VECTORS_DIR="${BASALT_VECTORS_DIR}")
target_include_directories(insn_pow PRIVATE ${PROJECT_SOURCE_DIR}/tests/pow)
