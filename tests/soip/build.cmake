# The SCSI-over-IP tests drive the service with the client library over
# loopback, with the network test helpers.
target_sources(test_soip PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/nettest.cpp)
target_link_libraries(test_soip PRIVATE soipclient)
add_dependencies(test_soip bf-soip)
target_compile_definitions(test_soip PRIVATE "BF_SOIP_TOOL=\"$<TARGET_FILE:bf-soip>\"")
# The control LUN's loading is tried with containers of the host's builder.
add_dependencies(test_soip bf-mkimage)
target_compile_definitions(test_soip PRIVATE "BF_MKIMAGE=\"$<TARGET_FILE:bf-mkimage>\"")
