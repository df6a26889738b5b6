#!/usr/bin/env bash
# Instructions per call of the proof-of-work checks on the board's processor, counted under
# qemu user mode: each check runs with N = 0 and N calls, and (count(N) - count(0)) / N is
# one call. Time under an emulator says nothing; the instruction count is what compares.
#
#   scripts/insn-count.sh [-n N] [-p PLUGIN] [-b BUILD_DIR] [-c CPU] [CHECK...]
#
# CPU is the emulated core (qemu-arm -cpu): cortex-a9 has NEON, as the board's has, and
# cortex-r5f has none, so the dispatched checks take their portable paths there.
#
# PLUGIN (or $INSN_PLUGIN) is a qemu TCG plugin that counts the guest's executed instructions
# and prints "insns COUNT" when the program exits. It is not part of this repository: build
# one from the qemu plugin API (qemu-plugin.h: count qemu_plugin_tb_n_insns of every
# translated block with an inline add, print the total from the atexit callback). BUILD_DIR
# (default build-armhf) is a tree configured with cmake/armhf.cmake with insn_pow built
# (`cmake --build BUILD_DIR --target insn_pow`). Without CHECK arguments every check runs.
set -euo pipefail

calls=1000
plugin=${INSN_PLUGIN:-}
build=build-armhf
cpu=()
while getopts "n:p:b:c:" opt; do
    case $opt in
        n) calls=$OPTARG ;;
        p) plugin=$OPTARG ;;
        b) build=$OPTARG ;;
        c) cpu=(-cpu "$OPTARG") ;;
        *) sed -n '2,16p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

if [[ -z $plugin || ! -f $plugin ]]; then
    echo "insn-count: give the instruction-count plugin with -p or INSN_PLUGIN" >&2
    exit 2
fi
prog=$build/bench/pow/insn_pow
[[ -x $prog ]] || prog=$build/insn_pow
if [[ ! -x $prog ]]; then
    echo "insn-count: no insn_pow in $build (cmake --build $build --target insn_pow)" >&2
    exit 2
fi
if [[ $calls -le 0 ]]; then
    echo "insn-count: N must be positive" >&2
    exit 2
fi

checks=("$@")
if [[ ${#checks[@]} -eq 0 ]]; then
    # The names are the first word of each line of the program's list of checks.
    mapfile -t checks < <(qemu-arm -L / "${cpu[@]}" "$prog" 2>&1 | awk '/^  /{print $1}')
fi

# The count a run prints; fails when the check did not find its share or cycle.
count() {
    local out
    out=$(qemu-arm -L / "${cpu[@]}" -plugin "$plugin" -d plugin "$prog" "$1" "$2" 2>&1) || {
        echo "insn-count: $1 $2 failed: $out" >&2
        return 1
    }
    sed -n 's/^insns \([0-9]*\)$/\1/p' <<<"$out"
}

printf '%-22s %12s\n' check "insns/call"
for check in "${checks[@]}"; do
    base=$(count "$check" 0)
    total=$(count "$check" "$calls")
    printf '%-22s %12s\n' "$check" "$(((total - base + calls / 2) / calls))"
done
