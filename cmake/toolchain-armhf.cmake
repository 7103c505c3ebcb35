# Cross build for armhf boards with Debian's cross compilers and the libraries'
# armhf packages (dpkg --add-architecture armhf; scripts/install-deps.sh does it).
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VORN_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# 64-bit time_t and file offsets (glibc 2.34 and later): the board's clock
# passes 2038 within a device's life, and logs may pass 2 GiB. The libraries
# the daemon links pass no time_t, off_t or struct stat in what it calls
# (mbedTLS keeps its time_t only in sessions it allocates itself; spdlog's and
# GoogleTest's functions with such types would fail to link, their C++ names
# differing), so mixing with their 32-bit-time builds is safe.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: GCC's notes that an argument's passing changed in GCC 7.1 concern
# linking with code built before it; every part here is built with one compiler.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
