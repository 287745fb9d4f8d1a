# The SCSI loop-back test's two SCRIPTS programs, made at build time into
# LB_INIT.h and LB_TARGET.h for the diagnostics module.
if(TARGET diagvane_objs)
  foreach(prog INIT TARGET)
    string(TOLOWER ${prog} low)
    string(SUBSTRING ${low} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${low} 1 -1 rest)
    set(src ${CMAKE_SOURCE_DIR}/diag/lb${first}${rest}.scr)
    set_source_files_properties(${src} PROPERTIES LANGUAGE CXX)
    bf_scripts(LB_${prog} ${src} diagvane_objs)
    target_compile_options(mkscripts_LB_${prog} PRIVATE -x c++)
  endforeach()
endif()
