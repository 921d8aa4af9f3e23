# Build for the valgrind run: debug information and light optimisation, so
# that reports point at source lines.
CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1
CXX20FLAGS = -g -O1
