# The tape handler runs on the routing core's test host side and device.
target_sources(test_tape PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
# The routing fixture's unit attentions stand in for the target side's.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcPostUa -Wl,--wrap=fcClearUaAca)
# The fast-path tests make starts on the SIOP fail and read the texts logged.
target_link_options(${exe} PRIVATE -Wl,--wrap=processCmdFast -Wl,--wrap=csLogMsg)
