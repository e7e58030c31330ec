# Toolchain file for the camera target: 32-bit ARM Linux with hard float (arm-linux-gnueabihf), as
# Debian's g++-arm-linux-gnueabihf builds for it.
#
# Everything a firmware build system decides comes from outside and wins over the defaults here:
#   compilers      -DCMAKE_C_COMPILER / -DCMAKE_CXX_COMPILER, or CC / CXX in the environment
#                  (default: arm-linux-gnueabihf-gcc / -g++ on PATH);
#   sysroot        -DCMAKE_SYSROOT, or ARMHF_SYSROOT in the environment (the libraries of the
#                  target, such as the folder tools/armhf-sysroot fills; Debian's cross C library
#                  in /usr/arm-linux-gnueabihf is found by the compiler itself);
#   emulator       -DCMAKE_CROSSCOMPILING_EMULATOR (default: qemu-arm with the cross C library
#                  when it is installed), through which tests run on the build machine.
# Install prefix and DESTDIR are the usual CMake ones; nothing here touches them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(_armhf_triple arm-linux-gnueabihf)

if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    set(CMAKE_C_COMPILER ${_armhf_triple}-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    set(CMAKE_CXX_COMPILER ${_armhf_triple}-g++)
endif()

if(NOT DEFINED CMAKE_SYSROOT AND DEFINED ENV{ARMHF_SYSROOT})
    set(CMAKE_SYSROOT "$ENV{ARMHF_SYSROOT}")
endif()

# Libraries, headers and packages come from the target's folders only; programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_armhf_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the target's .pc files, never the host's (whose libevent headers would
# describe a 64-bit build). A build system that sets these itself keeps its own.
if(CMAKE_SYSROOT)
    if(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
        set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
    endif()
    if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
        set(ENV{PKG_CONFIG_LIBDIR}
            "${CMAKE_SYSROOT}/usr/lib/${_armhf_triple}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
    endif()
endif()

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(_armhf_qemu NAMES qemu-arm qemu-arm-static)
    if(_armhf_qemu)
        # -L: where the emulated program finds the target's dynamic loader and C library.
        set(CMAKE_CROSSCOMPILING_EMULATOR "${_armhf_qemu};-L;/usr/${_armhf_triple}")
    endif()
endif()
