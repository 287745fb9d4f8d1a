# The bus tests' SCRIPTS program, made at build time.
bf_scripts(scsi_test_io ${CMAKE_CURRENT_SOURCE_DIR}/scsi/scripts/test_io.cpp test_scsi)
