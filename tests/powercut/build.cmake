# The sweep runs its boards on the persistent storage tests' fixture.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/storage/storefix.cpp)
