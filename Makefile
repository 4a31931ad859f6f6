# Development tasks for quadmom. `make test` and `make demo` set up everything
# they need on a fresh machine.
R ?= R
RSCRIPT ?= Rscript
PKG := quadmom
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
# The package is installed into a library of this checkout, ahead of the
# system libraries, so that several checkouts never share an installation.
LIB ?= $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: all deps deps-bench document install test demo check bench sanitize valgrind clean

all: test

deps:
	bash tools/deps.sh

document:
	$(RSCRIPT) -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'

install:
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

test: deps install
	$(RSCRIPT) tools/run-tests.R

demo: deps install
	$(RSCRIPT) -e 'demo("factor_model", package = "$(PKG)", ask = FALSE, echo = FALSE)'

check: deps
	rm -rf $(TARBALL) $(PKG).Rcheck
	$(R) CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran --no-manual $(TARBALL)

# The benchmarks also need the peers they compare with.
deps-bench:
	bash tools/deps.sh bench

bench: deps-bench install
	$(RSCRIPT) bench/run.R

sanitize: deps
	bash tools/sanitize.sh

valgrind: deps install
	bash tools/valgrind.sh

clean:
	rm -rf $(TARBALL) $(PKG).Rcheck .lib .lib-* src/*.o src/*.so
