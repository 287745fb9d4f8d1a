# The diagnostics module's sources, through the firmware boundary as the
# module is built, linked into the test program; the network helpers.
bf_glob_sources(diag_test_sources diag)
bf_boundary_object(diagtest OUTPUT diag_test_obj ARCHIVE diag_test_lib SOURCES ${diag_test_sources})
target_include_directories(diagtest_objs PRIVATE ${CMAKE_BINARY_DIR}/scripts ${CMAKE_SOURCE_DIR}/tools/scripts)
add_dependencies(diagtest_objs scripts_LB_INIT scripts_LB_TARGET)
add_custom_target(diagtest_lib DEPENDS ${diag_test_lib})
add_dependencies(${exe} diagtest_lib)
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
target_link_libraries(${exe} PRIVATE ${diag_test_lib} bffw bfsys)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tools/scripts)
# The health check's level is the test's: the firmware's calls of
# hlthChkLevelGet and hlthChkLevelSet go through the test's __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=hlthChkLevelGet -Wl,--wrap=hlthChkLevelSet)
