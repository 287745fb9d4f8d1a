# A host's commands reach the scanned devices from the routing core's test
# host side, through the routing tasks.
target_sources(test_devscan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
target_link_options(${exe} PRIVATE -Wl,--wrap=fcPostUa -Wl,--wrap=fcClearUaAca)
