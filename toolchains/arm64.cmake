# cmake -DCMAKE_TOOLCHAIN_FILE=toolchains/arm64.cmake: the daemon for arm64 (64-bit ARM boards).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MDNSSERVER_TRIPLET aarch64-linux-gnu)
set(MDNSSERVER_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
