# The registration tests give the initiator side's records and command path
# of their own: the firmware's calls of them go through the tests' __wrap_
# routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcinCtrlGet -Wl,--wrap=fcinFindTargetByUnitLun
                    -Wl,--wrap=fcinCmdAlloc -Wl,--wrap=fcinCmdFree -Wl,--wrap=fcinCmdBind
                    -Wl,--wrap=fcinCmdScsiStatus -Wl,--wrap=fcinCtrlCounts -Wl,--wrap=fcinTargetQueues
                    -Wl,--wrap=fcinSendCommand)
