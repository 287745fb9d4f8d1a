# The SSA tests reach SSA disks with the SCSI-over-IP client library over
# loopback, with the network test helpers.
target_sources(test_ssa PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
target_link_libraries(test_ssa PRIVATE soipclient)
