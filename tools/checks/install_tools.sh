#!/usr/bin/env bash
# Installs from Debian's packages what tools/checks/run_checks.sh needs and
# the machine lacks (CI starts from a fresh machine, as root). Installs
# nothing when everything is there.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
command -v valgrind > /dev/null || need+=(valgrind)
command -v cppcheck > /dev/null || need+=(cppcheck)
command -v clang-tidy-14 > /dev/null || need+=(clang-tidy-14)
# LLVM's OpenMP runtime and its Archer tool, for the thread sanitizer run.
[ -e /usr/lib/llvm-14/lib/libomp.so.5 ] && [ -e /usr/lib/llvm-14/lib/libarcher.so ] || need+=(libomp-14-dev)
# gcc's sanitizer runtimes (libasan, libubsan, libtsan) come with g++;
# binutils gives nm.
have libgcc-12-dev || need+=(libgcc-12-dev)
command -v nm > /dev/null || need+=(binutils)
# checkbashisms, for R CMD check's check of configure and cleanup.
command -v checkbashisms > /dev/null || need+=(devscripts)
if [ ${#need[@]} -eq 0 ]; then
  echo "check tools: all present"
  exit 0
fi
echo "check tools: installing ${need[*]}"
SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
