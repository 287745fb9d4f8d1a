# The access-control tests present their own devices and take the commands
# the access-control task passes on: the firmware's calls of the device map's
# look-up and of the routing core's submission go through the tests'
# __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=mapGetDeviceFromSsaLun -Wl,--wrap=vcmCmd)
# The port database's names come from the tests as well.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcPortNameGet -Wl,--wrap=fcNodeNameGet)
