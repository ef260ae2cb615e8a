#!/bin/bash
# Ctrl+C under Wine (which turns SIGINT into the console's Ctrl+C event): the run ends with
# STATUS_CONTROL_C_EXIT (0xC000013A, whose low byte the shell sees: 58), never 0, and by then the
# output path holds the old file or nothing, and the temporary file is gone.
# Usage: interrupt_under_wine.sh tiff2dpx.exe   (WINEPREFIX set up by the caller)
set -euo pipefail
exe=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# LZMA takes seconds to decode here. Each run is interrupted once the temporary file holds a
# tenth, two fifths or seven tenths of the picture: the larger it is, the longer Wine takes to
# remove it after a process ends.
/usr/bin/python3 - "$work/slow.tif" <<'EOF'
import sys
import numpy as np
import tifffile
rng = np.random.default_rng(1)
ramp = np.add.outer(np.arange(3000), np.arange(6000))[:, :, None] * 7
a = (ramp + rng.integers(0, 64, (3000, 6000, 3))).astype(np.uint16)
tifffile.imwrite(sys.argv[1], a, photometric="rgb", compression=("lzma", 1), rowsperstrip=16)
EOF

failures=0
picture=108000000  # 6000 x 3000 pixels of 6 bytes at -bi 16
for old in none kept; do
    for tenths in 1 4 7; do
        rm -f "$work/out.dpx" "$work"/.out.dpx.*
        [ $old = kept ] && echo "old picture" >"$work/out.dpx"
        taskset -c 0-3 wine "$exe" -bi 16 "$work/slow.tif" "$work/out.dpx" \
            </dev/null >/dev/null 2>&1 &
        pid=$!
        for _ in $(seq 3000); do
            size=$(stat -c %s "$work"/.out.dpx.* 2>/dev/null | head -n 1 || true)
            [ "${size:-0}" -ge $((picture / 10 * tenths)) ] && break
            sleep 0.01
        done
        pkill -INT -f -- "-bi 16 $work/slow.tif" || true
        status=0
        wait $pid || status=$?
        left=$(cd "$work" && ls -A | grep -v '^slow.tif$' | tr '\n' ' ' || true)
        expected=""
        [ $old = kept ] && expected="out.dpx "
        if [ $status -ne 58 ] || [ "$left" != "$expected" ] ||
            { [ $old = kept ] && ! echo "old picture" | cmp -s - "$work/out.dpx"; }; then
            echo "FAIL: old output $old, interrupt at $tenths tenths: status $status, left: $left"
            failures=$((failures + 1))
        fi
    done
done
[ $failures -eq 0 ] || exit 1
echo "an interrupt under Wine ends with 0xC000013A and leaves the old file or nothing (6 runs)"
