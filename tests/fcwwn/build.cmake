# The name override commands end in reboot(): the test's own definition
# counts the restarts in its place.
target_link_options(test_fcwwn PRIVATE -Wl,--wrap=reboot)
