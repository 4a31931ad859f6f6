# Compiler settings for the AddressSanitizer/UBSan build of quadmom, passed to
# R CMD INSTALL through R_MAKEVARS_USER by tools/sanitize.sh. Every C++
# compiler variable of R's Makeconf is overridden, whichever standard the
# package ends up compiled with, and the shared library is linked against the
# sanitizer runtimes.
SAN_FLAGS = -fsanitize=address,undefined,float-cast-overflow,bounds-strict -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow,bounds-strict
SAN_CXXFLAGS = -g -O1 $(SAN_FLAGS)

CC = gcc
CFLAGS = $(SAN_CXXFLAGS)
CXX = g++ -std=gnu++14
CXXFLAGS = $(SAN_CXXFLAGS)
CXX11 = g++
CXX11FLAGS = $(SAN_CXXFLAGS)
CXX14 = g++
CXX14FLAGS = $(SAN_CXXFLAGS)
CXX17 = g++
CXX17FLAGS = $(SAN_CXXFLAGS)
CXX20 = g++
CXX20FLAGS = $(SAN_CXXFLAGS)

LDFLAGS = $(SAN_FLAGS)
SHLIB_LDFLAGS = -shared $(SAN_FLAGS)
SHLIB_CXXLDFLAGS = -shared $(SAN_FLAGS)
SHLIB_CXX11LDFLAGS = -shared $(SAN_FLAGS)
SHLIB_CXX14LDFLAGS = -shared $(SAN_FLAGS)
SHLIB_CXX17LDFLAGS = -shared $(SAN_FLAGS)
SHLIB_CXX20LDFLAGS = -shared $(SAN_FLAGS)
