# Added by tools/install-tree.sh to the compiler settings of R CMD INSTALL
# (through R_MAKEVARS_USER): each object also writes the headers it was
# compiled from (a .dep file beside it, a name that R's rules for .d files
# leave alone), and make reads them, so that an object is recompiled when its
# source or one of its headers has changed, and only then. The user's own
# settings come first.
ifneq ($(QUADMOM_USER_MAKEVARS),)
include $(QUADMOM_USER_MAKEVARS)
endif
CXXFLAGS += -MMD -MP -MF $(@:.o=.dep)
-include $(wildcard *.dep)
