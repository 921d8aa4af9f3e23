# gcc ThreadSanitizer build (R_MAKEVARS_USER=tools/checks/tsan.mk). The run
# preloads gcc's libtsan and LLVM's libomp (which implements libgomp's ABI)
# with its Archer tool, so that the OpenMP runtime's own synchronisation is
# visible to the sanitizer; libgomp's is not (false reports).
SAN = -fsanitize=thread -fno-omit-frame-pointer
CXX = g++ -std=gnu++17 $(SAN)
CXX17 = g++ $(SAN)
CXX20 = g++ $(SAN)
CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1
CXX20FLAGS = -g -O1
