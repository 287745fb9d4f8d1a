# The SIOP initiator channels' SCRIPTS program, made at build time into
# START_IO.h for the firmware objects.
set_source_files_properties(${CMAKE_SOURCE_DIR}/scsi/sn896Start.scr PROPERTIES LANGUAGE CXX)
bf_scripts(START_IO ${CMAKE_SOURCE_DIR}/scsi/sn896Start.scr bffw_fw_objs)
target_compile_options(mkscripts_START_IO PRIVATE -x c++)
# The target-mode channels' SCRIPTS program, into TAR896.h.
set_source_files_properties(${CMAKE_SOURCE_DIR}/scsi/tar896.scr PROPERTIES LANGUAGE CXX)
bf_scripts(TAR896 ${CMAKE_SOURCE_DIR}/scsi/tar896.scr bffw_fw_objs)
target_compile_options(mkscripts_TAR896 PRIVATE -x c++)
