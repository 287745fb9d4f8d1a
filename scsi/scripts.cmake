# The SIOP initiator channels' SCRIPTS program, made at build time into
# START_IO.h for the firmware objects.
set_source_files_properties(${CMAKE_SOURCE_DIR}/scsi/sn896Start.scr PROPERTIES LANGUAGE CXX)
bf_scripts(START_IO ${CMAKE_SOURCE_DIR}/scsi/sn896Start.scr bffw_fw_objs)
target_compile_options(mkscripts_START_IO PRIVATE -x c++)
