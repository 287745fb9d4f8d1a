# The web server tests use the network test helpers.
target_sources(test_httpd PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
