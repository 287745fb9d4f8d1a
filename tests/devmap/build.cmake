# The power-cut test of the device map runs on the board's NVRAM, as the
# persistent storage tests do.
target_sources(test_devmap PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/storage/storefix.cpp)
target_include_directories(test_devmap PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/storage)
# The control LUN's reboot ends in reboot() or reset(): the test's
# __wrap_ routines record which instead.
target_link_options(test_devmap PRIVATE -Wl,--wrap=reboot -Wl,--wrap=reset)
