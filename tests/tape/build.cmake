# The tape handler runs on the routing core's test host side and device.
target_sources(test_tape PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
