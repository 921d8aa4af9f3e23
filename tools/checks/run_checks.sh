#!/usr/bin/env bash
# The package's native code under the heavy tools. Each step fails on a
# finding; all steps run, and the script exits non-zero if any failed.
#
#   tools/checks/run_checks.sh [step ...]     (default: every step, in this order)
#
#   lint      grep rules: no R header under src/filters/, src/stats/,
#             src/common/ or src/h5/ (also through includes), Rf_error only in the
#             protocol file, Rf_protect/PROTECT and the like only under
#             src/interface/, no R API under src/metadata/, src/filters/,
#             src/stats/ or src/common/; the first library's entry file
#             registers its five routines only; in R/, no file outside the
#             read family (R/read-*.R) asks a matrix container's class, and
#             each family calls only what R/README.md's "May call" column
#             allows it (tools/checks/layers.R, on the parsed sources)
#   asan      gcc AddressSanitizer + UndefinedBehaviorSanitizer build: the native
#             unit tests (tests/native/, leaks detected), then the whole
#             testthat suite with the runtime preloaded into R
#   valgrind  memcheck (--error-exitcode=1) over the tests of the routines'
#             values, errors, bad input and gctorture; left out: the memory test
#             (valgrind's allocator makes its figures meaningless), the thread
#             tests (their work runs in child processes, not traced) and the
#             analysis pipeline (R code over the same routines)
#   tsan      ThreadSanitizer build, with LLVM's libomp and Archer: the native
#             unit tests (tests/native/), then the Wilcoxon
#             filter's tests, the gctorture tests and the dgCMatrix tests
#             (passes of both libraries on the pool), then
#             tsan_fork.R: thread settings changed between calls and forked
#             children after a two-thread pass, inside the sanitized process
#   tidy      clang-tidy over every source file of src/
#   cppcheck  cppcheck over src/
#   lto       link-time optimised build: -Wodr and -Wlto-type-mismatch reports,
#             and no stdout/stderr/abort/exit/rand in either library's imports
#
# Work happens in $CHECKS_DIR (default: $TMPDIR/varnelo-checks), on copies of
# the tree; nothing is built inside src/. Packages the tests need (testthat,
# callr) are looked up on R_LIBS, where `make deps` puts them.
# tools/checks/install_tools.sh installs the tools from Debian's packages.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KIT=$ROOT/tools/checks
WORK=${CHECKS_DIR:-${TMPDIR:-/tmp}/varnelo-checks}
STEPS=${*:-lint asan valgrind tsan tidy cppcheck lto}
RINC=$(R CMD config --cppflags | sed 's/^-I//')
REXEC=$(R RHOME)/bin/exec/R
export MAKEFLAGS="${MAKEFLAGS:-} -j2"
mkdir -p "$WORK"
export VARNELO_ROOT=$ROOT

# Test files run under valgrind and under the thread sanitizer (regular
# expressions over the file names, as testthat's filter).
VALGRIND_TESTS='call-protocol|gctorture|string-conversion|subset-genes|match-lr-pairs|wilcoxon-filter|metadata|wrappers|registration|bad-input'
TSAN_TESTS='wilcoxon-filter|gctorture|sparse-blocks'

# A fresh copy of the tree, without build products.
copy_tree() {  # copy_tree DIR
  rm -rf "$1" && mkdir -p "$1"
  tar -C "$ROOT" --exclude=./.git --exclude=./.lib --exclude=./.build \
      --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' -cf - . | tar -C "$1" -xf -
}

# Installs a copy of the tree into LIB with the given user Makevars; the log
# is kept beside LIB. Extra arguments go to R CMD INSTALL.
install_pkg() {  # install_pkg NAME MAKEVARS [args...]
  local name=$1 mk=$2; shift 2
  local src=$WORK/$name/varnelo lib=$WORK/$name/lib
  copy_tree "$src"; rm -rf "$lib"; mkdir -p "$lib"
  if ! R_MAKEVARS_USER=$mk R CMD INSTALL --no-docs --no-multiarch --no-test-load \
         -l "$lib" "$@" "$src" > "$WORK/$name/install.log" 2>&1; then
    tail -40 "$WORK/$name/install.log"; return 1
  fi
}

# Runs testthat files matching FILTER against LIB and exits non-zero on any
# failure (tools/checks/run_suite.R).
suite() {  # suite LIB FILTER
  Rscript "$KIT/run_suite.R" "$1" "$2"
}

step_lint() {
  local bad=0
  # Computation files and the R-free types they use stay free of R, also
  # through the headers they include.
  if grep -rnE '^\s*#\s*include\s*[<"](R\.h|Rinternals\.h|Rdefines\.h|Rmath\.h|R_ext/|Rcpp|cpp11)' \
       "$ROOT/src/filters" "$ROOT/src/stats" "$ROOT/src/common" "$ROOT/src/h5"; then
    echo "lint: R header included under src/filters/, src/stats/, src/common/ or src/h5/"; bad=1
  fi
  local f
  for f in "$ROOT"/src/filters/*.cpp "$ROOT"/src/stats/*.cpp "$ROOT"/src/common/*.cpp "$ROOT"/src/h5/*.cpp; do
    [ -e "$f" ] || continue
    if g++ -std=gnu++17 -fopenmp -I"$ROOT/src" -isystem "$RINC" -isystem /usr/include/hdf5/serial -MM "$f" 2>&1 \
         | grep -qE 'interface/protocol\.hpp|Rinternals\.h|R\.h'; then
      echo "lint: $f reaches an R header through its includes"; bad=1
    fi
  done
  # Code lines only: comment lines are left out, so that the rules below can
  # name R's functions in prose.
  code() { grep -rnE "$@" | grep -vE '^[^:]*:[0-9]+:\s*//'; }
  # R errors are raised in one place only (every spelling: Rf_error,
  # Rf_errorcall, and error/errorcall should R_NO_REMAP ever be dropped).
  if code '\b(Rf_error|Rf_errorcall|error|errorcall)\s*\(' "$ROOT/src" \
       | grep -v '^[^:]*src/interface/protocol\.cpp:'; then
    echo "lint: Rf_error outside src/interface/protocol.cpp"; bad=1
  fi
  # R's protect stack and precious list are used by the interface layer only
  # (the function spellings and the macros).
  if code '\b(Rf_protect|Rf_unprotect|Rf_unprotect_ptr|R_ProtectWithIndex|R_Reprotect|PROTECT|UNPROTECT|UNPROTECT_PTR|PROTECT_WITH_INDEX|REPROTECT|R_PreserveObject|R_ReleaseObject)\s*\(' \
       "$ROOT/src" | grep -v '^[^:]*src/interface/'; then
    echo "lint: R's protection outside src/interface/"; bad=1
  fi
  # The metadata and the computations reach R only through the interface
  # layer's helpers: no R type, function, macro or constant of their own.
  if code '\b(SEXP|Rf_[A-Za-z_]+|R_[A-Za-z_]+|SET_[A-Z_]+|LOGICAL|INTEGER|REAL|COMPLEX|RAW|STRING_ELT|VECTOR_ELT|CHAR|TYPEOF|XLENGTH|LENGTH|NA_LOGICAL|NA_INTEGER|NA_REAL|NA_STRING|[A-Z]+SXP)\b' \
       "$ROOT/src/metadata" "$ROOT/src/filters" "$ROOT/src/stats" "$ROOT/src/common" "$ROOT/src/h5"; then
    echo "lint: R's API used under src/metadata/, src/filters/, src/stats/, src/common/ or src/h5/ (use src/interface/'s helpers)"; bad=1
  fi
  # Each library's entry file holds its own routines: the first registers
  # the five of its routine records (lib.cpp, through metadata/), the
  # second its own table; neither includes the other's entry points.
  if [ "$(grep -cE '^SEXP wrap__' "$ROOT/src/lib.cpp")" != 5 ]; then
    echo "lint: src/lib.cpp must define exactly five .Call entries"; bad=1
  fi
  if grep -nE '#\s*include\s*"(lib\.h|metadata/)' "$ROOT/src/stats_lib.cpp" ||
     grep -nE '#\s*include\s*"stats/' "$ROOT/src/lib.cpp"; then
    echo "lint: one library's entry file reaches the other's routines"; bad=1
  fi
  # The kind of a matrix container is asked of its methods (the generics of
  # R/read-.R), never of its class: no inherits(), is() or methods::is() of
  # a container class outside the read family. Conditions (varnelo_*) and
  # backends (R/run-*.R) are asked by class.
  local containers='"(Matrix|dgCMatrix|CsparseMatrix|DelayedMatrix|DelayedArray|HDF5Matrix|TENxMatrix|matrix|sparseMatrix|dMatrix|generalMatrix)"'
  if grep -nE "(^|[^A-Za-z0-9_.])(methods::)?(inherits|is)[[:space:]]*\\([^)]*$containers" \
       "$ROOT"/R/*.R | grep -vE '^[^:]*/R/read-[^/]*\.R:' | grep -vE '^[^:]*:[0-9]+:[[:space:]]*#'; then
    echo "lint: a container's class asked outside R/read-*.R (add a method to a generic of R/read-.R)"; bad=1
  fi
  # Every error of the R layer is made in R/utils-conditions.R: no stop(),
  # simpleError() or errorCondition() elsewhere. Two places run without the
  # package's namespace (a worker's failure record, a scheduler job's error)
  # and spell their condition out with the same classes: their stop() is
  # marked "# own condition".
  if grep -nE "(^|[^A-Za-z0-9_.])(stop|simpleError|errorCondition)[[:space:]]*\(" \
       "$ROOT"/R/*.R | grep -vE '^[^:]*/R/(utils-conditions|wrappers)\.R:' \
       | grep -vE '^[^:]*:[0-9]+:[[:space:]]*#' | grep -v '# own condition'; then
    echo "lint: an error made outside R/utils-conditions.R (use varnelo_error() or arg_error())"; bad=1
  fi
  # The backend's kind is asked of backend_kind() (R/run-workers.R) alone.
  if grep -nE "inherits[[:space:]]*\([^)]*\"(SerialParam|MulticoreParam|SnowParam|BatchtoolsParam|DoparParam|BiocParallelParam)\"" \
       "$ROOT"/R/*.R | grep -vE '^[^:]*/R/run-workers\.R:' | grep -vE '^[^:]*:[0-9]+:[[:space:]]*#'; then
    echo "lint: a backend's kind asked outside backend_kind() (R/run-workers.R)"; bad=1
  fi
  # Each family of R/ calls only the families, files and functions that
  # R/README.md's table allows it (the rules are encoded in layers.R).
  if ! Rscript --vanilla "$KIT/layers.R" "$ROOT"; then
    bad=1
  fi
  return $bad
}

# Builds the native unit tests (tests/native/) into $WORK/NAME/native with
# the given compiler flags; the caller runs the binary.
native_build() {  # native_build NAME SANFLAGS
  make -s -C "$ROOT/tests/native" BUILD="$WORK/$1/native" SANFLAGS="$2" OPTFLAGS="-O1 -g" \
    > "$WORK/$1/native-build.log" 2>&1 || { tail -40 "$WORK/$1/native-build.log"; return 1; }
}

step_asan() {
  # The native unit tests first, with leak detection: a failure carried out
  # of the pool must leave no buffer behind.
  echo "-- asan: native unit tests"
  mkdir -p "$WORK/asan"
  native_build asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" || return 1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    OMP_NUM_THREADS=2 "$WORK/asan/native/native_tests" || return 1
  echo "-- asan: the testthat suite"
  install_pkg asan "$KIT/asan.mk" || return 1
  # Warnings of the package's own sources (-Wall -Wextra -pedantic) are findings too.
  if grep -E '^[^ ]*\.(cpp|hpp|h):[0-9]+:[0-9]+: warning:' "$WORK/asan/install.log"; then
    echo "asan: compiler warnings"; return 1
  fi
  # Reports go to stderr; an error ends the process (UB too: no recovery).
  LD_PRELOAD=$(gcc -print-file-name=libasan.so) \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  VARNELO_CHECK_TOOL=asan OMP_NUM_THREADS=2 \
    suite "$WORK/asan/lib" '.'
}

step_valgrind() {
  install_pkg valgrind "$KIT/valgrind.mk" || return 1
  local log=$WORK/valgrind/valgrind.log
  # Child R processes started by the tests are not traced: they run the
  # same code, which this process covers.
  if ! VARNELO_CHECK_TOOL=valgrind OMP_NUM_THREADS=2 R_LIBS="$WORK/valgrind/lib:${R_LIBS:-}" \
       R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes --num-callers=30" \
         --vanilla --no-echo -f "$KIT/run_suite.R" --args "$WORK/valgrind/lib" "$VALGRIND_TESTS" \
         > "$log" 2>&1; then
    grep -B2 -A30 -E '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|Source and destination|Argument)' "$log" | head -120
    tail -30 "$log"
    return 1
  fi
  grep -E 'ERROR SUMMARY|passed, [0-9]+ failed' "$log"
}

step_tsan() {
  local omp=/usr/lib/llvm-14/lib/libomp.so.5 archer=/usr/lib/llvm-14/lib/libarcher.so
  [ -e "$omp" ] && [ -e "$archer" ] || { echo "tsan: LLVM libomp and Archer missing (libomp-14-dev)"; return 1; }
  # The native unit tests: the pool's threads, its failure transport and
  # the parallel regrouping of the copy, with LLVM's libomp in place of
  # libgomp as for R below.
  echo "-- tsan: native unit tests"
  mkdir -p "$WORK/tsan"
  native_build tsan "-fsanitize=thread -fno-omit-frame-pointer" || return 1
  LD_PRELOAD="$omp" OMP_TOOL_LIBRARIES=$archer OMP_NUM_THREADS=2 \
    TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$KIT/tsan.supp" \
    "$WORK/tsan/native/native_tests" || return 1
  install_pkg tsan "$KIT/tsan.mk" || return 1
  # Only R's own binary gets the runtimes (a preloaded libtsan crashes the
  # shell); run_suite.R drops LD_PRELOAD for the child processes of tests.
  # libomp's own locks are suppressed (tsan.supp) rather than every
  # uninstrumented module ignored: with ignore_noninstrumented_modules the
  # thread the cli package starts ends "with ignores enabled", which the
  # sanitizer reports as an error when R exits. The fork test of the suite
  # (test-threads.R) runs in child R processes, which cannot load a
  # sanitized library: tsan_fork.R does the same inside this process.
  local t
  for t in suite scenario; do
    local script=$KIT/run_suite.R args=("$WORK/tsan/lib" "$TSAN_TESTS")
    if [ $t = scenario ]; then script=$KIT/tsan_fork.R; args=("$WORK/tsan/lib"); fi
    echo "-- tsan: $(basename "$script")"
    OMP_NUM_THREADS=2 VARNELO_CHECK_TOOL=tsan R_LIBS="$WORK/tsan/lib:${R_LIBS:-}" R CMD env \
      LD_PRELOAD="$(gcc -print-file-name=libtsan.so) $omp" \
      OMP_TOOL_LIBRARIES=$archer \
      TSAN_OPTIONS="halt_on_error=1:exitcode=66:allocator_may_return_null=1:suppressions=$KIT/tsan.supp" \
      "$REXEC" --vanilla --no-echo -f "$script" --args "${args[@]}" || return 1
  done
}

# Checks left out, each for a reason:
#   bugprone-easily-swappable-parameters, bugprone-reserved-identifier:
#     noise on R's C interface (SEXP x, SEXP y everywhere; R's own names);
#   performance-unnecessary-value-param: a routine takes its converted
#     arguments by value on purpose: the call protocol moves them in and the
#     routine owns and releases them (no copy is made);
#   bugprone-branch-clone: flags branches that are separate on purpose
#     (one per encoding mark, each with its own comment).
TIDY_CHECKS='-*,clang-diagnostic-*,clang-analyzer-*,bugprone-*,performance-*,cppcoreguidelines-narrowing-conversions,-bugprone-easily-swappable-parameters,-bugprone-reserved-identifier,-performance-unnecessary-value-param,-bugprone-branch-clone'

tidy_files() {  # tidy_files FILE...: clang-tidy over the files, findings on stdout
  clang-tidy-14 --quiet --warnings-as-errors='*' -checks="$TIDY_CHECKS" "$@" -- \
    -x c++ -std=gnu++17 -I"$ROOT/src" -DR_NO_REMAP -DSTRICT_R_HEADERS -fopenmp -Wall \
    -include "$KIT/rfmt.h" -isystem "$RINC" 2>&1 \
    | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter='
  return "${PIPESTATUS[0]}"
}

step_tidy() {
  # The files in two halves, side by side; any warning is an error.
  local -a files
  mapfile -t files < <(find "$ROOT/src" -name '*.cpp' | sort)
  local half=$(( (${#files[@]} + 1) / 2 ))
  tidy_files "${files[@]:0:$half}" > "$WORK/tidy.1.log" & local p1=$!
  tidy_files "${files[@]:$half}" > "$WORK/tidy.2.log" & local p2=$!
  local s1=0 s2=0
  wait $p1 || s1=$?
  wait $p2 || s2=$?
  cat "$WORK/tidy.1.log" "$WORK/tidy.2.log"
  [ $s1 = 0 ] && [ $s2 = 0 ]
}

# Suppressed, each for a reason:
#   passedByValue: routines take their converted arguments by value on
#     purpose (see performance-unnecessary-value-param above);
#   rethrowNoCurrentException in protocol.cpp: capture_current_exception is
#     called only from inside a catch handler, where `throw;` rethrows.
step_cppcheck() {
  cppcheck --std=c++17 --language=c++ --enable=warning,performance,portability --inline-suppr \
    --error-exitcode=1 --quiet -I"$ROOT/src" -I"$RINC" -D_OPENMP -DR_NO_REMAP -DSTRICT_R_HEADERS \
    --suppress=missingIncludeSystem --suppress=missingInclude --suppress=toomanyconfigs \
    --suppress=passedByValue --suppress='rethrowNoCurrentException:*/interface/protocol.cpp' \
    -j 2 "$ROOT/src"
}

step_lto() {
  install_pkg lto "$KIT/lto.mk" --use-LTO || return 1
  local bad=0
  if grep -E 'warning: .*(-Wodr|-Wlto-type-mismatch)|violates the C\+\+ One Definition Rule|type mismatch' \
       "$WORK/lto/install.log"; then
    echo "lto: declarations disagree across translation units"; bad=1
  fi
  # The library must not write to the process's streams, end the process or
  # use the C library's random numbers (R owns all of these).
  local so
  for so in "$WORK"/lto/lib/varnelo/libs/varnelo.so "$WORK"/lto/lib/varnelo/libs/varnelo_stats.so; do
    if [ ! -e "$so" ]; then echo "lto: $so was not built"; bad=1; continue; fi
    if nm -D --undefined-only "$so" | grep -E '\b(_ZSt4cerr|_ZSt4cout|_ZSt4clog|stdout|stderr|abort|exit|_exit|printf|fprintf|puts|putchar|fputs|fwrite|rand|srand|random)(@|$)'; then
      echo "lto: $(basename "$so") imports a forbidden symbol"; bad=1
    fi
  done
  return $bad
}

declare -a SUMMARY=()
status=0
for s in $STEPS; do
  if ! declare -F "step_$s" > /dev/null; then echo "unknown step: $s"; exit 2; fi
  echo "==> check $s"
  t0=$SECONDS
  if "step_$s"; then result=ok; else result=FAILED; status=1; fi
  SUMMARY+=("$(printf '%-9s %-6s %4d s' "$s" "$result" $((SECONDS - t0)))")
  echo "<== check $s $result ($((SECONDS - t0)) s)"
done
echo "== checks summary"
printf '%s\n' "${SUMMARY[@]}"
exit $status
