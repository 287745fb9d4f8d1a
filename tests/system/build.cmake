# The system tests run the image and the host tools as a user would.
add_dependencies(${exe} bridgefw bf-ffs bf-soip)
target_compile_definitions(${exe} PRIVATE BF_TOOLS_DIR="${CMAKE_SOURCE_DIR}/tools"
                                          BF_FFS_TOOL="$<TARGET_FILE:bf-ffs>")
# The diagnostics module and its start-up script, for the diagnostic-mode test.
if(TARGET diagvane)
  add_dependencies(${exe} diagvane)
  target_compile_definitions(${exe} PRIVATE BF_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BF_DIAG_MODULE="$<TARGET_FILE:diagvane>")
endif()
# Image containers sent to the router over ZMODEM.
add_dependencies(${exe} bf-mkimage)
target_compile_definitions(${exe} PRIVATE "BF_MKIMAGE=\"$<TARGET_FILE:bf-mkimage>\"")
# The web pages as a browser draws them, for the operator to look at.
target_compile_definitions(${exe} PRIVATE BF_SHOT_DIR="${CMAKE_BINARY_DIR}/tests/system-screenshots")
# The board's host gate: tests drive the board's host initiators through it.
add_dependencies(${exe} bf-host)
target_link_libraries(${exe} PRIVATE gateclient)
# Hosts that talk SCSI over IP from the test itself (writes while the router works).
target_link_libraries(${exe} PRIVATE soipclient)
