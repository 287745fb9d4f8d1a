# 32-bit big-endian PowerPC build, as the board's processor: the same code
# cross-compiled with Debian's powerpc-linux-gnu tool chain and run under
# qemu-user (qemu-ppc), so every byte-order mistake shows.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L /usr/powerpc-linux-gnu)

# qemu-user's loader places its own mappings below 0x40000000, where the
# memory board's window lies: executables are linked at fixed addresses with
# a placeholder over the window (hw/memmap.cpp), which keeps the loader out.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie -Wl,--section-start=.bfwindow=0x20000000")
