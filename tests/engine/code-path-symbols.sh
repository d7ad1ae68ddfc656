#!/usr/bin/env bash
# The x86-64-v3 form of the chain is compiled with AVX2 and FMA. Any function it defines with a name the baseline
# code also uses (an inline function of a shared header, a template instantiation) could be picked by the linker for
# both, and the baseline would then run AVX2 instructions on a processor without them. Its code must stay in its own
# namespace; only data (the shared tables) and the record handing out its entry points may be visible.
set -euo pipefail
object=$1
[ -f "$object" ] || { echo "no object file $object" >&2; exit 1; }
leaks=$(nm -C --defined-only "$object" | awk '$2 ~ /^[TWi]$/' | grep -v ' morvane::x86_64_v3::' || true)
if [ -n "$leaks" ]; then
    echo "the x86-64-v3 form defines code outside its namespace:" >&2
    echo "$leaks" >&2
    exit 1
fi
echo "ok: $(nm --defined-only "$object" | wc -l) symbols, no shared code"
