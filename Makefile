# Development tasks for quadmom. `make test` and `make demo` set up everything
# they need on a fresh machine.
R ?= R
RSCRIPT ?= Rscript
PKG := quadmom
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
# What the tarball is built from; the vignette's own outputs are not.
SOURCES := DESCRIPTION NAMESPACE \
  $(filter-out vignettes/%.R vignettes/%.html, \
    $(wildcard R/* src/*.cpp src/*.h src/Makevars* vignettes/* data/* man/* demo/*)) \
  $(shell find inst -type f 2>/dev/null)
# The tests run against an installation in a library of this checkout, ahead
# of the system libraries, so that several checkouts never share one.
LIB ?= $(CURDIR)/.lib
INSTALLED := $(LIB)/$(PKG).stamp
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: all deps deps-bench document install test demo check bench sanitize valgrind clean

all: test

deps:
	bash tools/deps.sh

document:
	$(RSCRIPT) -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'

# The tarball carries the built vignette.
$(TARBALL): $(SOURCES) | deps
	$(R) CMD build .

# The tarball is compiled once, into the tests' library; the same installation
# is copied to the site library (the user's library when that is not
# writable), where library(quadmom) finds it in any R session.
$(INSTALLED): $(TARBALL)
	mkdir -p $(LIB)
	$(R) CMD INSTALL --no-multiarch --library=$(LIB) $(TARBALL)
	$(RSCRIPT) tools/install-for-users.R $(LIB)/$(PKG)
	touch $@

install: $(INSTALLED)

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) -e 'demo("factor_model", package = "$(PKG)", ask = FALSE, echo = FALSE)'

check: $(TARBALL)
	rm -rf $(PKG).Rcheck
	_R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran --no-manual $(TARBALL)

# The benchmarks also need the peers they compare with.
deps-bench:
	bash tools/deps.sh bench

bench: deps-bench install
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/readme.R

sanitize: deps
	bash tools/sanitize.sh

valgrind: install
	bash tools/valgrind.sh

clean:
	rm -rf $(TARBALL) $(PKG).Rcheck .lib .lib-* src/*.o src/*.so
