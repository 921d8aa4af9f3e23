#!/bin/sh
# Reads the 00check.log of R CMD check and fails on an ERROR, a WARNING, or a
# NOTE other than those the checking machine causes. Prints each NOTE with
# its text.
#
# The machine's own WARNING, allowed: "A complete check needs the
# 'checkbashisms' script" where it is not installed.
#
# The machine's own NOTEs, allowed (each a line of the log's NOTE text):
# - "New submission" (and the maintainer line above it): the CRAN incoming
#   check of a package that is not on CRAN yet;
# - the incoming checks that need the network, where there is none
#   ("unable to verify current time", URLs that cannot be reached);
# - "Skipping checking HTML validation: no command 'tidy' found";
# - examples whose elapsed time passed 5 s while their CPU time (user +
#   system) stayed below it: the machine was busy with other work.
set -u
log=${1:?usage: check_log.sh 00check.log}
[ -f "$log" ] || { echo "check_log.sh: no log $log" >&2; exit 1; }

status=0
# The one WARNING the machine causes: the check of configure and cleanup
# needs the script checkbashisms (Debian's devscripts), when it is absent.
# Any other WARNING (or a second one) fails.
warnings=$(awk '/^\* .* WARNING$/ { on = 1; head = $0; next }
                /^\* / { on = 0 }
                on && /checkbashisms/ { print head; on = 0 }' "$log" | wc -l)
n_warnings=$(grep -cE '^\* .* WARNING$' "$log")
if grep -qE '^\* .* ERROR$' "$log" || [ "$n_warnings" -gt "$warnings" ] ||
   { [ "$warnings" -gt 0 ] && command -v checkbashisms >/dev/null 2>&1; }; then
  echo "R CMD check: ERROR or WARNING, see $log" >&2
  status=1
fi
[ "$warnings" -gt 0 ] && echo "R CMD check: WARNING allowed (no checkbashisms on this machine)"
# Each NOTE: its heading line and the indented lines under it.
notes=$(awk '/^\* .* NOTE$/ { on = 1; print; next }
             /^\* / { on = 0 }
             on { print }' "$log")
[ -n "$notes" ] && { echo "R CMD check NOTEs:"; echo "$notes"; }
# The examples' timing NOTE: allowed, lines and all, when no example used
# 5 s of CPU.
notes=$(printf '%s\n' "$notes" | awk '
  /^\* checking examples .*NOTE$/ { ex = 1; next }
  ex && /^\* / { ex = 0 }
  ex && /^Examples with CPU \(user \+ system\) or elapsed time/ { next }
  ex && /^ +user +system +elapsed$/ { next }
  ex && NF == 4 && $2 ~ /^[0-9.]+$/ { if ($2 + $3 > 5) { print "example over 5 s of CPU: " $0 } ; next }
  { print }')
allowed='^(\* checking CRAN incoming feasibility \.\.\. NOTE|\* checking for future file timestamps \.\.\. NOTE|\* checking HTML version of manual \.\.\. NOTE|Maintainer: .*|New submission|unable to verify current time|Skipping checking HTML validation: no command .tidy. found|)$'
unexpected=$(printf '%s\n' "$notes" | sed 's/^ *//' | grep -vE "$allowed")
if [ -n "$unexpected" ]; then
  echo "R CMD check: NOTE not caused by this machine:" >&2
  printf '%s\n' "$unexpected" >&2
  status=1
fi
exit $status
