# The ZMODEM tests use the network test helpers.
target_sources(test_zmodem PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
add_dependencies(test_zmodem bf-mkimage)
target_compile_definitions(test_zmodem PRIVATE "BF_MKIMAGE=\"$<TARGET_FILE:bf-mkimage>\"")
