#!/usr/bin/env bash
# The files built for AVX2, AVX-VNNI or AVX-512 must hold nothing that runs, or that baseline code could
# call, before the CPU's features are checked: no static initialisers (they run at start-up on
# every CPU) and no weak definitions (an inline function or template instance compiled there
# may be the copy the linker keeps for every caller). Arguments: the library's object files,
# also as one ';'-separated list (as CMake passes a generator expression's list).
set -euo pipefail
checked=0 failed=0
objects=()
for argument in "$@"; do
  IFS=';' read -r -a listed <<<"$argument"
  objects+=("${listed[@]}")
done
for object in "${objects[@]}"; do
  case "$(basename "$object")" in *Avx2*|*Avx512*|*AvxVnni*) ;; *) continue ;; esac
  checked=$((checked + 1))
  if objdump -h "$object" | grep -q 'init_array'; then
    echo "$object: has a static initialiser"
    failed=1
  fi
  weak=$(nm -C --defined-only "$object" | grep -E ' [WVu] ' || true)
  if [ -n "$weak" ]; then
    echo "$object: has weak definitions:"
    echo "$weak"
    failed=1
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "no instruction-set object files among the arguments"
  exit 1
fi
echo "checked $checked instruction-set object files"
exit "$failed"
