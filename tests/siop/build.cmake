# The driver's event posts pass through the test's __wrap_csPostEvent,
# which keeps what each one said.
target_link_options(${exe} PRIVATE -Wl,--wrap=csPostEvent)
