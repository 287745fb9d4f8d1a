# The device-type handlers run on the routing core's test host side, with
# the emulated logical units behind the test device.
target_sources(test_devtypes PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
# The routing fixture's unit attentions stand in for the target side's.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcPostUa -Wl,--wrap=fcClearUaAca)
# The router's own commands reach the device directly (see emu.cpp).
target_link_options(${exe} PRIVATE -Wl,--wrap=sendScsiCdb -Wl,--wrap=scSnoCmd)
