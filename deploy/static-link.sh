#!/usr/bin/env bash
# The link of a statically linked program (the launcher of deploy/'s *-static targets): runs
# the link command it is given and fails, removing the program, when the linker says
# anything but glibc's notes on the calls it leaves to the glibc of the build (name and
# service lookups, which glibc's own files and DNS modules serve in the image, and SQLite's
# extension loading, which the store never uses), or when the program is not static after
# all. Nothing the linker says is hidden: any other warning is printed and ends the build.
#   deploy/static-link.sh LINK-COMMAND...
set -uo pipefail

program=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && program=$arg
  previous=$arg
done
[ -n "$program" ] || { echo "static-link: no -o in the link command" >&2; exit 2; }

output=$("$@" 2>&1)
status=$?
# ld names the function before each note: drop the pair when the note is an expected one.
notes='warning: Using '"'"'(getaddrinfo|getservbyname_r|dlopen)'"'"' in statically linked applications requires at runtime the shared libraries from the glibc version used for linking$'
rest=$(printf '%s\n' "$output" | awk -v notes="$notes" '
  /: in function `.*'"'"':$/ { held = $0; next }
  $0 ~ notes { held = ""; next }
  { if (held != "") print held; held = ""; print }
  END { if (held != "") print held }' | sed '/^$/d')

if [ "$status" -ne 0 ]; then
  printf '%s\n' "$output" >&2
  exit "$status"
fi
if [ -n "$rest" ]; then
  printf '%s\n' "$rest" >&2
  echo "static-link: $program: the linker warned (above); a static program links without warnings" >&2
  rm -f "$program"
  exit 1
fi
if ! LC_ALL=C readelf --dynamic "$program" | grep -q '^There is no dynamic section'; then
  echo "static-link: $program has a dynamic section: it is not statically linked" >&2
  rm -f "$program"
  exit 1
fi
