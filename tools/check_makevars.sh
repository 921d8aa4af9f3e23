#!/bin/sh
# Fails when the object lists of src/Makevars.in (OBJECTS, the first library;
# STATS_OBJECTS, the second) and the .cpp files under src/ differ: every
# source file must be in one list at least (R builds only what is listed),
# and every listed object must have its source.
set -u
cd "$(dirname "$0")/.." || exit 1
list() {  # list VAR: the objects of VAR in src/Makevars, sorted
  sed -n "/^$1 *=/,/[^\\\\]\$/p" src/Makevars.in | sed "s/^$1 *=//; s/\\\\\$//" |
    tr ' \t' '\n\n' | grep . | sort -u
}
first=$(list OBJECTS)
second=$(list STATS_OBJECTS)
listed=$(printf '%s\n%s\n' "$first" "$second" | grep . | sort -u)
present=$(cd src && find . -name '*.cpp' | sed 's|^\./||; s/\.cpp$/.o/' | sort)
status=0
if [ -z "$second" ]; then
  echo "src/Makevars: STATS_OBJECTS is empty or missing" >&2; status=1
fi
[ "$listed" = "$present" ] && exit $status
echo "src/Makevars: OBJECTS and STATS_OBJECTS do not match the sources under src/" >&2
tmp=$(mktemp -d) || exit 1
echo "$listed" > "$tmp/listed"; echo "$present" > "$tmp/present"
diff "$tmp/listed" "$tmp/present" |
  sed -n 's/^< /  listed, no source: /p; s/^> /  source, not listed: /p' >&2
rm -rf "$tmp"
exit 1
