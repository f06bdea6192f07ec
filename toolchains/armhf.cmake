# cmake -DCMAKE_TOOLCHAIN_FILE=toolchains/armhf.cmake: the daemon for armhf (32-bit ARMv7 with hardware floats).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MDNSSERVER_TRIPLET arm-linux-gnueabihf)
set(MDNSSERVER_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
