#!/bin/sh
# Fails when the OBJECTS list of src/Makevars and the .cpp files under src/
# differ: a new source file must be listed (R builds only what is listed),
# and a removed one unlisted.
set -u
cd "$(dirname "$0")/.." || exit 1
listed=$(sed -n '/^OBJECTS *=/,/[^\\]$/p' src/Makevars | sed 's/^OBJECTS *=//; s/\\$//' |
         tr ' \t' '\n\n' | grep . | sort)
present=$(cd src && find . -name '*.cpp' | sed 's|^\./||; s/\.cpp$/.o/' | sort)
[ "$listed" = "$present" ] && exit 0
echo "src/Makevars: OBJECTS does not match the sources under src/" >&2
tmp=$(mktemp -d) || exit 1
echo "$listed" > "$tmp/listed"; echo "$present" > "$tmp/present"
diff "$tmp/listed" "$tmp/present" |
  sed -n 's/^< /  listed, no source: /p; s/^> /  source, not listed: /p' >&2
rm -rf "$tmp"
exit 1
