# Fixture objects of the boundary check's own test, and what the test needs
# to run the check on them as the build does.
add_library(boundary_forbidden OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/boundary/fixtures/forbidden.c)
add_library(boundary_clean OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/boundary/fixtures/clean.c)
target_compile_options(boundary_forbidden PRIVATE -U_FORTIFY_SOURCE -fno-builtin)
target_compile_options(boundary_clean PRIVATE -U_FORTIFY_SOURCE -fno-builtin)
add_dependencies(${exe} boundary_forbidden boundary_clean bfsys)
target_compile_definitions(${exe} PRIVATE
  BF_NM="${CMAKE_NM}"
  BF_OBJCOPY="${CMAKE_OBJCOPY}"
  BF_BOUNDARY_CHECK="${BF_BOUNDARY_DIR}/check.sh"
  BF_BOUNDARY_INCLUDES="${BF_BOUNDARY_DIR}/includes.sh"
  BF_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BF_BOUNDARY_RENAME="${BF_BOUNDARY_DIR}/rename.list"
  BF_BOUNDARY_ALLOW="${BF_BOUNDARY_ALLOW}"
  BF_MKSTANDTBL="${CMAKE_SOURCE_DIR}/tools/mkstandtbl"
  BF_CXXFILT="${BF_CXXFILT}"
  BF_ALLOW_LIST="${BF_BOUNDARY_DIR}/allow.list"
  BF_PLATFORM_LIB="$<TARGET_FILE:bfsys>"
  BF_HOST_LIBS="${BF_HOST_LIBS_ARG}"
  BF_FORBIDDEN_OBJ="$<TARGET_OBJECTS:boundary_forbidden>"
  BF_CLEAN_OBJ="$<TARGET_OBJECTS:boundary_clean>")
