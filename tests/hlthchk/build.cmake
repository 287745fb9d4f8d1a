# The health check's ports are scripted by the test: the Fibre Channel
# driver's state and link counters come from its __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcGetFwState -Wl,--wrap=fcGetLnkStatus)
