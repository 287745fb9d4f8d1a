# The host channel tests present their disk through the routing tests'
# device provider.
target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/routing/fixture.cpp)
