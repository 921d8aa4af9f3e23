#!/bin/sh
# Installs from Debian's packages, already built, the optional R packages
# that the tests, the vignettes and the check use: sparse, on-disk and
# delayed matrices, BiocParallel, the single-cell containers, knitr and
# markdown for the vignettes (Debian's builds of the two match each other
# and their xfun), ggplot2 and ggrepel for the plots, edgeR and limma for lr_compare()'s test between samples
# (Bioconductor packages, which tools/install_deps.R cannot take from CRAN),
# statmod for its robust fit, qpdf for the check, the HDF5 C library and
# zlib that the package's compiled HDF5 reader links (configure finds them;
# without them the reader is left out), and Python's anndata and h5py, with
# which the tests write .h5ad files (the package itself never needs Python). Runs only where it can (root with
# apt-get); elsewhere it does nothing: tests that need a missing package
# skip, and tools/install_deps.R installs knitr and markdown from CRAN.
# VARNELO_SYSTEM_DEPS=no leaves the system alone even as root.
#
# With arguments, installs those Debian packages instead of the list below
# (the Makefile's docs-deps asks for r-cran-roxygen2 so). apt stays quiet:
# on a machine whose package lists were never fetched (a fresh image, where
# /var/lib/apt/lists holds no Packages file) they are fetched first, since
# every install would fail with "Unable to locate package" before; a failed
# install fetches them again (they may be stale) and tries once more, and
# only a second failure shows apt's errors.
set -u
[ "${VARNELO_SYSTEM_DEPS:-yes}" = no ] && exit 0
PKGS="r-cran-matrix r-cran-callr r-bioc-delayedarray r-bioc-iranges r-bioc-hdf5array
      r-bioc-biocparallel r-bioc-singlecellexperiment r-cran-seuratobject
      r-cran-knitr r-cran-markdown r-cran-ggplot2 r-cran-ggrepel r-cran-batchtools
      r-bioc-rhdf5 r-bioc-edger r-bioc-limma r-cran-statmod r-cran-progressr
      r-bioc-s4vectors qpdf libhdf5-dev zlib1g-dev pkg-config python3-anndata
      python3-h5py"
[ $# -gt 0 ] && PKGS="$*"

[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || exit 0
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing from Debian:$missing"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp) || exit 0
trap 'rm -f "$log"' EXIT
update() { apt-get update -qq >"$log" 2>&1; }
# shellcheck disable=SC2086
install() { apt-get install -y -qq --no-install-recommends $missing >"$log" 2>&1; }
# Where apt keeps its package lists (Dir::State::Lists), as apt-config says.
lists=/var/lib/apt/lists
eval "$(apt-config shell lists Dir::State::Lists/d 2>/dev/null)"
ls "$lists" 2>/dev/null | grep -q '_Packages' || update
install || { update && install; } || {
  grep -E '^(E|W):' "$log" >&2
  echo "warning: could not install:$missing (tests that need them will skip)"
}
exit 0
