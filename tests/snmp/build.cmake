# The SNMP tests share the network tests' helpers.
target_sources(test_snmp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../net/nettest.cpp)
# The owners' answers are scripted by the tests: the firmware's calls of
# access control's host-table routines, the Fibre Channel driver's rows and
# port options, the SCSI assignment map and the initiator layer's serial
# numbers go through the tests' __wrap_ routines.
foreach(fn pvlSnmpGet pvlSnmpSet pvlInitOffline pvlWwnSet pvlHostInbandAccessSet pvlAccessApply pvlFileFlush
           fcCtrlInfoGet fcCtlrFind setFcHardId setFcFrameSize fcRestart setFcChanMask getFcChanMask scsiGetSn
           saFindAssign scsiMapSnmpGet setScsiAssign deleteScsiAssign restartScsi)
  target_link_options(test_snmp PRIVATE -Wl,--wrap=${fn})
endforeach()
