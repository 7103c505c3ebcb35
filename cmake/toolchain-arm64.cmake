# Cross build for arm64 boards with Debian's cross compilers and the libraries'
# arm64 packages (dpkg --add-architecture arm64; scripts/install-deps.sh does it).
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VORN_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
