# The tests see the prompt the start-up code sets: calls of the firmware
# to shellPromptSet go through the test's __wrap_shellPromptSet.
target_link_options(${exe} PRIVATE -Wl,--wrap=shellPromptSet)
# The box display's controllers are the test's: the firmware's calls of
# fcCtrlGet and sysScsiCtrlGet go through the test's __wrap_ routines.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcCtrlGet -Wl,--wrap=sysScsiCtrlGet)
