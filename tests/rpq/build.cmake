# The mirrored-disk tests present their own member disks and keep the
# virtual disks' mappings and events: the firmware's calls of the device
# map and of the event service go through the tests' __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=mapGetDeviceFromSsaLun -Wl,--wrap=mapAddLrpDev
                    -Wl,--wrap=mapFindLrpDevById -Wl,--wrap=mapFindLrpLunById -Wl,--wrap=csPostEvent
                    -Wl,--wrap=mapDeleteDevice)
# The virtual disk's commands run on the routing core's test host side.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing/fixture.cpp)
