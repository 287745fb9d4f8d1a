# The SNMP tests share the network tests' helpers.
target_sources(test_snmp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../net/nettest.cpp)
