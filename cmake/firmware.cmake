# The firmware boundary and the firmware image's own code.
#
# Firmware is written as embedded code is: it calls printf, fopen, malloc,
# time, socket by their standard names. Its objects are combined into one
# relocatable object, every reference to a C-library name the platform
# replaces is renamed to the platform's routine (platform/boundary/
# rename.list), and a check fails the build when anything else of the host
# is referenced that platform/boundary/allow.list does not allow. A second
# check fails it when a firmware source includes a header of the board's
# models (hw/): firmware reaches the board through the platform.

set(BF_BOUNDARY_DIR ${CMAKE_SOURCE_DIR}/platform/boundary)
set(BF_BOUNDARY_ALLOW ${BF_BOUNDARY_DIR}/allow.list)
if(BF_SANITIZE)
  string(APPEND BF_BOUNDARY_ALLOW ":${BF_BOUNDARY_DIR}/allow-sanitize.list")
endif()
find_program(BF_CXXFILT NAMES c++filt REQUIRED)
# The linker's emulation for combining objects follows the target.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)")
  set(BF_LD_EMULATION elf32ppclinux)
else()
  set(BF_LD_EMULATION elf_i386)
endif()

# The host's libraries, whose names are what the check looks for.
# (The compiler flags are words of their own: as one argument the compiler
# refuses them and names its 64-bit libraries.)
set(BF_HOST_LIBS)
separate_arguments(_bf_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
foreach(lib libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libgcc.a libc_nonshared.a libpthread.so.0
            libdl.so.2 librt.so.1)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_bf_cxx_flags} -print-file-name=${lib}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    list(APPEND BF_HOST_LIBS ${path})
  endif()
endforeach()
if(NOT BF_HOST_LIBS)
  message(FATAL_ERROR "firmware boundary: the host's C library was not found")
endif()
string(REPLACE ";" ":" BF_HOST_LIBS_ARG "${BF_HOST_LIBS}")

# bf_boundary_object(<name> OUTPUT <var> [ARCHIVE <var>] SOURCES <source>... [PIC])
#   Compiles the sources as firmware and makes ${CMAKE_CURRENT_BINARY_DIR}/
#   <name>.boundary.o: one relocatable object, renamed and checked. OUTPUT receives
#   its path; ARCHIVE, when given, the path of lib<name>.a, the same objects
#   renamed one by one (for programs that link only the parts they use).
#   The target <name>_objs holds the compiled objects. PIC compiles them for
#   a shared object (a loadable module).
function(bf_boundary_object name)
  cmake_parse_arguments(A "PIC" "OUTPUT;ARCHIVE" "SOURCES" ${ARGN})
  add_library(${name}_objs OBJECT ${A_SOURCES})
  target_include_directories(${name}_objs PRIVATE ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR})
  # No inline stdio from the host's headers (it would look inside a FILE) and
  # no fortified variants (they have other names and signatures).
  target_compile_options(${name}_objs PRIVATE -U_FORTIFY_SOURCE -D__NO_INLINE__)
  # Frame pointers: the shell's trace of a task that is switched out follows
  # its frames from the registers its switch saved.
  target_compile_options(${name}_objs PRIVATE -fno-omit-frame-pointer)
  if(A_PIC)
    set_target_properties(${name}_objs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.boundary.o)
  set(combined ${CMAKE_CURRENT_BINARY_DIR}/${name}.combined.o)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${BF_BOUNDARY_DIR}/includes.sh ${A_SOURCES}
    COMMAND ${CMAKE_LINKER} -m ${BF_LD_EMULATION} -r -o ${combined} $<TARGET_OBJECTS:${name}_objs>
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${BF_BOUNDARY_DIR}/rename.list ${combined} ${out}.tmp
    COMMAND ${BF_BOUNDARY_DIR}/check.sh ${CMAKE_NM} ${out}.tmp ${BF_BOUNDARY_ALLOW} $<TARGET_FILE:bfsys>
            ${BF_HOST_LIBS_ARG} -- $<TARGET_OBJECTS:${name}_objs>
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp ${out}
    DEPENDS ${name}_objs $<TARGET_OBJECTS:${name}_objs> bfsys $<TARGET_FILE:bfsys> ${BF_BOUNDARY_DIR}/rename.list
            ${BF_BOUNDARY_DIR}/allow.list ${BF_BOUNDARY_DIR}/allow-sanitize.list ${BF_BOUNDARY_DIR}/check.sh
            ${BF_BOUNDARY_DIR}/includes.sh
    COMMENT "Firmware boundary of ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  set(${A_OUTPUT} ${out} PARENT_SCOPE)
  if(A_ARCHIVE)
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a)
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${BF_BOUNDARY_DIR}/archive.sh ${CMAKE_OBJCOPY} ${CMAKE_AR} ${BF_BOUNDARY_DIR}/rename.list ${lib}
              $<TARGET_OBJECTS:${name}_objs>
      DEPENDS ${out} ${BF_BOUNDARY_DIR}/archive.sh
      COMMENT "Firmware library ${name}"
      COMMAND_EXPAND_LISTS VERBATIM)
    set(${A_ARCHIVE} ${lib} PARENT_SCOPE)
  endif()
endfunction()

# bf_firmware_module(<target> OUTPUT_NAME <file name> SOURCES <source>...)
#   A loadable module built through the boundary: a shared object whose
#   undefined symbols are resolved against the image when it is loaded.
function(bf_firmware_module target)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES" ${ARGN})
  bf_boundary_object(${target} OUTPUT obj SOURCES ${A_SOURCES} PIC)
  set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(${target} MODULE ${obj})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX PREFIX "" SUFFIX "")
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
endfunction()

# The firmware image's own code (core, board, routing, scsi, fc, access,
# xcopy, snmp, mgmt): one object linked whole into the image, and the
# library bffw of the same objects for the tests.
bf_glob_sources(FW_SOURCES core board routing scsi fc access xcopy snmp mgmt)
set(FW_OBJECT)
if(FW_SOURCES)
  bf_boundary_object(bffw_fw OUTPUT FW_OBJECT ARCHIVE FW_ARCHIVE SOURCES ${FW_SOURCES})
  set_source_files_properties(${FW_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_custom_target(bffw_boundary DEPENDS ${FW_OBJECT} ${FW_ARCHIVE})
  add_library(bffw STATIC IMPORTED GLOBAL)
  set_target_properties(bffw PROPERTIES
    IMPORTED_LOCATION ${FW_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/platform/include;${CMAKE_SOURCE_DIR}"
    INTERFACE_LINK_LIBRARIES bfsys)
  add_dependencies(bffw bffw_boundary)
else()
  add_library(bffw INTERFACE)
  target_link_libraries(bffw INTERFACE bfsys)
endif()

# The diagnostics module: loaded into the running image, never linked into it.
# The image stamp: the image and each module built with it carry the MD5 of
# the firmware object; the loader binds a stamped module only to its image.
set(BF_IMAGE_STAMP ${CMAKE_BINARY_DIR}/imageStamp.cpp)
add_custom_command(
  OUTPUT ${BF_IMAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DIN=${FW_OBJECT} -DOUT=${BF_IMAGE_STAMP} -DMODE=image -P ${CMAKE_SOURCE_DIR}/cmake/stamp.cmake
  DEPENDS ${FW_OBJECT} ${CMAKE_SOURCE_DIR}/cmake/stamp.cmake
  COMMENT "Image stamp")
bf_glob_sources(DIAG_SOURCES diag)
if(DIAG_SOURCES)
  set(diag_stamp ${CMAKE_CURRENT_BINARY_DIR}/diagvaneStamp.cpp)
  add_custom_command(
    OUTPUT ${diag_stamp}
    COMMAND ${CMAKE_COMMAND} -DIN=${FW_OBJECT} -DOUT=${diag_stamp} -DMODE=module -DNAME=diagvane
            -P ${CMAKE_SOURCE_DIR}/cmake/stamp.cmake
    DEPENDS ${FW_OBJECT} ${CMAKE_SOURCE_DIR}/cmake/stamp.cmake
    COMMENT "Image stamp of diagvane")
  bf_firmware_module(diagvane OUTPUT_NAME diagvane.o SOURCES ${DIAG_SOURCES} ${diag_stamp})
endif()

# The image's built-in symbol table, from what the firmware object and the
# platform's objects export, and the host's pure C routines they call.
set(BF_STANDTBL ${CMAKE_BINARY_DIR}/standTbl.cpp)
add_custom_command(
  OUTPUT ${BF_STANDTBL}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/mkstandtbl --rename ${BF_BOUNDARY_DIR}/rename.list
          --allow ${BF_BOUNDARY_DIR}/allow.list
          ${CMAKE_NM} ${BF_CXXFILT} ${BF_STANDTBL} ${FW_OBJECT}
          "$<FILTER:$<TARGET_OBJECTS:bfsys>,INCLUDE,/platform/>"
  DEPENDS ${FW_OBJECT} bfsys $<TARGET_OBJECTS:bfsys> ${CMAKE_SOURCE_DIR}/tools/mkstandtbl
          ${BF_BOUNDARY_DIR}/rename.list ${BF_BOUNDARY_DIR}/allow.list
  COMMENT "Symbol table of the image"
  COMMAND_EXPAND_LISTS VERBATIM)
