# The layer's log lines reach the tests: the firmware's calls of the event
# log's text message go through the tests' __wrap_csLogMsg, which keeps them.
target_link_options(${exe} PRIVATE -Wl,--wrap=csLogMsg)
