# The ZMODEM tests use the network test helpers.
target_sources(test_zmodem PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
