# Development tasks for quadmom. `make test` and `make demo` set up everything
# they need on a fresh machine.
R ?= R
# PIPESTATUS
SHELL := /bin/bash
RSCRIPT ?= Rscript
PKG := quadmom
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
# What an installation is built from, headers included.
INSTALL_SOURCES := DESCRIPTION NAMESPACE \
  $(wildcard R/* src/*.cpp src/*.h src/Makevars* data/* man/* demo/*) \
  $(shell find inst -type f 2>/dev/null)
# What the tarball is built from: that, the tests and the vignette, but not
# the vignette's own outputs.
SOURCES := $(INSTALL_SOURCES) $(shell find tests -type f 2>/dev/null) \
  $(filter-out vignettes/%.R vignettes/%.html, $(wildcard vignettes/*))
# The installations live in libraries of this checkout, ahead of the system
# libraries, so that several checkouts never share one: the user's (from the
# tarball, with the vignette) in LIB, the tests' (from the tree) in TEST_LIB.
LIB ?= $(CURDIR)/.lib
INSTALLED := $(LIB)/$(PKG).stamp
TEST_LIB ?= $(CURDIR)/.lib-test
TEST_INSTALLED := $(TEST_LIB)/$(PKG).stamp
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
# The packages that DESCRIPTION names were installed when it last changed.
DEPS_STAMP := $(CURDIR)/.lib-deps.stamp

.PHONY: all deps deps-bench document install test fuzz demo check check-installed bench sanitize valgrind clean

all: test

deps:
	bash tools/deps.sh
	touch $(DEPS_STAMP)

$(DEPS_STAMP): DESCRIPTION tools/deps.sh
	bash tools/deps.sh
	touch $@

document:
	$(RSCRIPT) tools/document.R

# The tarball carries the built vignette.
$(TARBALL): $(SOURCES) | $(DEPS_STAMP)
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

# The tests need neither the tarball nor the vignette; tools/install-tree.sh
# recompiles only the objects whose source or headers have changed. Its log
# is kept for check-installed. The stamp takes the time the install started
# from, so that a file edited while it compiled is installed next time.
$(TEST_INSTALLED): $(INSTALL_SOURCES) tools/install-tree.sh | $(DEPS_STAMP)
	mkdir -p $(TEST_LIB)
	started=$$(($$(date +%s) - 1)); \
	  bash tools/install-tree.sh $(TEST_LIB) 2>&1 | tee $(TEST_LIB)/install.log; \
	  test $${PIPESTATUS[0]} -eq 0 && touch -d @$$started $@

test: $(TEST_INSTALLED)
	R_LIBS=$(TEST_LIB):$$R_LIBS $(RSCRIPT) tools/run-tests.R

# The invariants of the test suite on N random models, each stopped after
# SECONDS (not part of CI): `make fuzz N=5000`.
N ?= 2000
SECONDS ?= 60
fuzz: $(TEST_INSTALLED)
	R_LIBS=$(TEST_LIB):$$R_LIBS $(RSCRIPT) tools/fuzz.R $(N) $(SECONDS)

demo: install
	$(RSCRIPT) -e 'demo("factor_model", package = "$(PKG)", ask = FALSE, echo = FALSE)'

check: $(TARBALL)
	rm -rf $(PKG).Rcheck
	_R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran --no-manual $(TARBALL)

# The same check without compiling the package again, which CI runs: the
# check takes the tests' installation and its log instead of installing, and
# its tarball is what $(TARBALL) is but for how the vignette got built. `R CMD
# build` installs the package to build the vignette; here the tree is first
# built without it (which compiles nothing), unpacked in STAGE, and
# tools/build-vignettes.R renders the vignette there against the tests'
# installation into inst/doc/ and build/vignette.rds, as R CMD build would;
# STAGE is then built into the tarball that is checked. The check rebuilds
# the vignette once more against the same installation.
CHECK_DIR := $(CURDIR)/.build/check
STAGE := $(CHECK_DIR)/stage
check-installed: $(TEST_INSTALLED)
	rm -rf $(CHECK_DIR) && mkdir -p $(STAGE)
	cd $(CHECK_DIR) && $(R) CMD build --no-build-vignettes $(CURDIR)
	tar -xzf $(CHECK_DIR)/$(TARBALL) -C $(STAGE) && rm $(CHECK_DIR)/$(TARBALL)
	R_LIBS=$(TEST_LIB):$$R_LIBS $(RSCRIPT) --vanilla --default-packages= \
	  tools/build-vignettes.R $(STAGE)/$(PKG)
	cd $(CHECK_DIR) && $(R) CMD build --no-build-vignettes $(STAGE)/$(PKG)
	cd $(CHECK_DIR) && _R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran \
	  --no-manual --install=check:$(TEST_LIB)/install.log --library=$(TEST_LIB) $(TARBALL)

# The benchmarks also need the peers they compare with.
deps-bench:
	bash tools/deps.sh bench

bench: deps-bench install
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/readme.R

sanitize: | $(DEPS_STAMP)
	bash tools/sanitize.sh

valgrind: install
	bash tools/valgrind.sh

clean:
	rm -rf $(TARBALL) $(PKG).Rcheck .lib .lib-* .lib-deps.stamp .build src/*.o src/*.so
