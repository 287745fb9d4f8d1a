# The firmware image's own code (core, board, routing, scsi, fc, access, xcopy,
# snmp, mgmt), compiled as firmware objects.
bf_glob_sources(FW_SOURCES core board routing scsi fc access xcopy snmp mgmt)
if(FW_SOURCES)
  add_library(bffw STATIC ${FW_SOURCES})
  target_include_directories(bffw PUBLIC ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(bffw PUBLIC bfsys)
else()
  add_library(bffw INTERFACE)
  target_link_libraries(bffw INTERFACE bfsys)
endif()
