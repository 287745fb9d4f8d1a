# The tests see the prompt the start-up code sets: calls of the firmware
# to shellPromptSet go through the test's __wrap_shellPromptSet.
target_link_options(${exe} PRIVATE -Wl,--wrap=shellPromptSet)
# The rear-panel picture's tests fit the boards they name: the Fibre
# Channel driver's controller look-up goes through the test's __wrap_ routine.
target_link_options(${exe} PRIVATE -Wl,--wrap=fcCtrlGet)
