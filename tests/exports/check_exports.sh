#!/usr/bin/env bash
# Lists the symbols that a built library exports, demangled and sorted, and
# compares them with the checked-in list: anything else is a leak of
# internals, anything missing a break of the API. A listed line that starts
# with "? " may be exported or not (the nested interfaces' typeinfo, which
# only some builds emit in the library).
#
#   check_exports.sh LIBRARY EXPECTED_LIST [--print]
set -euo pipefail
library="$1"
expected="$2"

case "$library" in
  *.dll)
    # The export table of a DLL: the names after the "[Ordinal/Name Pointer]
    # Table" heading.
    objdump_tool="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
    filt_tool="${CXXFILT:-x86_64-w64-mingw32-c++filt}"
    actual=$("$objdump_tool" -p "$library" |
      awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' |
      "$filt_tool" | sort -u)
    ;;
  *)
    actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | c++filt | sort -u)
    ;;
esac

if [ "${3:-}" = "--print" ]; then
  printf '%s\n' "$actual"
  exit 0
fi

optional=$(grep '^? ' "$expected" | sed 's/^? //' || true)
required=$(grep -v '^#' "$expected" | grep -v '^? ' | sed '/^$/d' | sort -u)
actual=$(printf '%s\n' "$actual" | grep -vxF -f <(printf '%s\n' "$optional" | sed '/^$/d') || true)
if diff -u <(printf '%s\n' "$required") <(printf '%s\n' "$actual"); then
  echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols, as listed"
else
  echo "exports of $library differ from $expected (- listed, + exported)" >&2
  exit 1
fi
