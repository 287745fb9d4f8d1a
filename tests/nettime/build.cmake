# The network time tests use the network test helpers.
target_sources(test_nettime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
