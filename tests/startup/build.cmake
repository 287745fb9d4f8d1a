# The tests see the prompt the start-up code sets: calls of the firmware
# to shellPromptSet go through the test's __wrap_shellPromptSet.
target_link_options(${exe} PRIVATE -Wl,--wrap=shellPromptSet)
