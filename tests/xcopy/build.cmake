# The data mover's tests run on the routing core's test host side and device.
target_sources(test_xcopy PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
# The copy's commands to its targets go through the test's __wrap_ routines.
target_link_options(test_xcopy PRIVATE -Wl,--wrap=t_itlGet -Wl,--wrap=scSnoCmd -Wl,--wrap=fcNodeNameToPortName)
