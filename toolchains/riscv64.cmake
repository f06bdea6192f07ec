# cmake -DCMAKE_TOOLCHAIN_FILE=toolchains/riscv64.cmake: the daemon for riscv64 (64-bit RISC-V boards), which Debian
# has from Debian 13 on (scripts/package).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MDNSSERVER_TRIPLET riscv64-linux-gnu)
set(MDNSSERVER_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
