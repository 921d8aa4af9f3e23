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
set -u
[ "${VARNELO_SYSTEM_DEPS:-yes}" = no ] && exit 0
PKGS="r-cran-matrix r-cran-callr r-bioc-delayedarray r-bioc-iranges r-bioc-hdf5array
      r-bioc-biocparallel r-bioc-singlecellexperiment r-cran-seuratobject
      r-cran-knitr r-cran-markdown r-cran-ggplot2 r-cran-ggrepel r-cran-batchtools
      r-bioc-rhdf5 r-bioc-edger r-bioc-limma r-cran-statmod r-cran-progressr
      r-bioc-s4vectors qpdf libhdf5-dev zlib1g-dev pkg-config python3-anndata
      python3-h5py"

[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || exit 0
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing from Debian:$missing"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null ||
  { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends $missing >/dev/null; } ||
  echo "warning: could not install:$missing (tests that need them will skip)"
