# The driver's event posts pass through the test's __wrap_csPostEvent,
# which keeps what each one said; interrupt connections pass through
# __wrap_qnvPciIntConnect2, which counts them; the heap's calloc through
# __wrap_pf_calloc, which can refuse blocks of one size.
target_link_options(${exe} PRIVATE -Wl,--wrap=csPostEvent -Wl,--wrap=qnvPciIntConnect2 -Wl,--wrap=pf_calloc)
