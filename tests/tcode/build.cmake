# The device tests' devices are scripted by the test: the initiator layer's
# internal nexus, command and REQUEST SENSE go through its __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=t_itlGet -Wl,--wrap=scSnoCmdTimeout -Wl,--wrap=testReqSense)
