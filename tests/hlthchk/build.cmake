# The health check's ports are scripted by the test: the Fibre Channel
# driver's state and link counters come from its __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcGetFwState -Wl,--wrap=fcGetLnkStatus)
# The cases start the health check themselves: the start-up's call of
# hlthChkInit goes through the test's __wrap_hlthChkInit.
target_link_options(${exe} PRIVATE -Wl,--wrap=hlthChkInit)
