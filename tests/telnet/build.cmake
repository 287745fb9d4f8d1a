# The telnet tests use the network test helpers.
target_sources(test_telnet PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
