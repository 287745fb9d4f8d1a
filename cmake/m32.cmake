# 32-bit build: pointers are 4 bytes, as on the board.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# The 32-bit headers find <asm/...> through /usr/include/asm, which only the
# gcc-multilib package links; it cannot be installed beside a cross compiler.
# Without it, the build gives the compiler a link of its own.
if(NOT EXISTS /usr/include/asm AND EXISTS /usr/include/x86_64-linux-gnu/asm)
  set(_bf_asm_dir ${CMAKE_BINARY_DIR}/m32-include)
  if(NOT EXISTS ${_bf_asm_dir}/asm)
    file(MAKE_DIRECTORY ${_bf_asm_dir})
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${_bf_asm_dir}/asm SYMBOLIC)
  endif()
  string(APPEND CMAKE_C_FLAGS_INIT " -idirafter ${_bf_asm_dir}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${_bf_asm_dir}")
endif()
