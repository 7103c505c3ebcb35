# The common part of the cross toolchain files: Debian's cross compilers for
# the triplet VORN_CROSS_TRIPLET and the libraries' packages of that
# architecture (scripts/install-deps.sh installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${VORN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${VORN_CROSS_TRIPLET}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${VORN_CROSS_TRIPLET}-objcopy CACHE FILEPATH "")
# Multiarch: the libraries live in /usr/lib/<triplet>, their headers in /usr/include.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VORN_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The built programs run through qemu-user, which binfmt_misc starts for
# them; CMake needs no emulator of its own.
