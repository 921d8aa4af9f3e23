# gcc AddressSanitizer + UndefinedBehaviorSanitizer build of the package
# (R_MAKEVARS_USER=tools/checks/asan.mk). R itself is not instrumented: the
# run preloads the runtime (see run_checks.sh). Any UB report ends the run.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
DBG = -g -O1 -Wall -Wextra -pedantic
CXX = g++ -std=gnu++17 $(SAN)
CXX17 = g++ $(SAN)
CXX20 = g++ $(SAN)
CXXFLAGS = $(DBG)
CXX17FLAGS = $(DBG)
CXX20FLAGS = $(DBG)
