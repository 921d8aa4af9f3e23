# Developer entry points. Everything installs into a library inside the
# project (.lib), never into the user's site library.
#
#   make test     install what the tests need, build and install the package, run testthat
#   make install  build and install the package into $(LIB)
#
# LIB and BUILD can be overridden so that several builds can run side by side:
#   make test LIB=/tmp/me/lib BUILD=/tmp/me/build

R       ?= R
RSCRIPT ?= Rscript
LIB     ?= $(CURDIR)/.lib
BUILD   ?= $(CURDIR)/.build
# Warnings on for developer builds; the package itself does not force them.
DEV_CXXFLAGS ?= -Wall -Wextra -pedantic

export R_LIBS := $(LIB):$(R_LIBS)

.PHONY: all deps install test clean

all: test

deps:
	@mkdir -p $(LIB)
	$(RSCRIPT) tools/install_deps.R "$(LIB)"

install: deps
	@rm -rf $(BUILD)/varnelo && mkdir -p $(BUILD)/varnelo $(LIB)
	tar -C $(CURDIR) --exclude=./.git --exclude=./.lib --exclude=./.build \
	    --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' -cf - . | tar -C $(BUILD)/varnelo -xf -
	VARNELO_DEV_CXXFLAGS="$(DEV_CXXFLAGS)" $(R) CMD INSTALL --no-multiarch -l $(LIB) $(BUILD)/varnelo

test: install
	$(RSCRIPT) tools/run_tests.R "$(LIB)"

clean:
	rm -rf $(LIB) $(BUILD) src/*.o src/*/*.o src/*.so
