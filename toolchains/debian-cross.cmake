# Debian's cross toolchain for the multiarch triplet MDNSSERVER_TRIPLET (crossbuild-essential-ARCH), with
# that architecture's libraries as Debian installs them beside the host's (libdbus-1-dev:ARCH).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${MDNSSERVER_TRIPLET}-g++)
# Programs built here run under qemu-user with the target's own loader and libraries, the multiarch packages
# a board has (libc6:ARCH, libstdc++6:ARCH). Not -L /usr/TRIPLET: that loader is the cross toolchain's copy
# of libc, from another build than the multiarch libc it would then load, and a thread start crashes on it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MDNSSERVER_QEMU})
# The target's .pc files only; the host's would hand out amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MDNSSERVER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
