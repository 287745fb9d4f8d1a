# The data mover's tests run on the routing core's test host side and device.
target_sources(test_xcopy PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
