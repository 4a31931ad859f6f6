# The build of tools/sanitize.mk with Armadillo's own bounds and size checks
# compiled out (-DARMA_NO_DEBUG), as a package built for speed would have
# them: the routines' messages and memory safety must not depend on them.
include $(dir $(lastword $(MAKEFILE_LIST)))sanitize.mk
SAN_CXXFLAGS += -DARMA_NO_DEBUG
