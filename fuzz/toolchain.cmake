# The fuzzing build: the 32-bit build of cmake/m32.cmake compiled by clang 14,
# whose i386 runtime holds libFuzzer and the sanitizers.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/m32.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
