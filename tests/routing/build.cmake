# The control LUN's buffer tests stand in for the image loader and the
# configuration backup: the firmware's calls of bnxccProcessWbFile and
# backupFiles go through the test's __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=bnxccProcessWbFile -Wl,--wrap=backupFiles)
# Access control's host look-ups, rights and registration are scripted by
# the tests: the firmware's calls go through their __wrap_ routines.
foreach(fn pvlInitFind pvlHostInbandAccessGet pvlValidateHost pvlInitOnline pvlDeReg pvlRegister
           pvlSetInitAccess pvlFileFlush pvlOnlineFCInitFind pvlGetItl)
  target_link_options(${exe} PRIVATE -Wl,--wrap=${fn})
endforeach()
# The web map page's tests stand in for the SSA adapters: ssaCtrlGet and
# ssaGetWebMap go through the test's __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=ssaCtrlGet -Wl,--wrap=ssaGetWebMap)
