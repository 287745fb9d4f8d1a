# The loader's test modules, built through the firmware boundary as every
# module is; the test program exports its symbols as the image does.
bf_firmware_module(ldTestMod OUTPUT_NAME ldTestMod.so SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load/mod/ldTestMod.cpp)
bf_firmware_module(ldTestUndef OUTPUT_NAME ldTestUndef.so SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load/mod/ldTestUndef.cpp)
# Modules stamped with the image they were built for: this one, another.
bf_firmware_module(ldTestStamped OUTPUT_NAME ldTestStamped.so SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load/mod/ldTestStamped.cpp)
bf_firmware_module(ldTestForeign OUTPUT_NAME ldTestForeign.so SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load/mod/ldTestForeign.cpp)
set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(${exe} ldTestMod ldTestUndef ldTestStamped ldTestForeign)
target_compile_definitions(${exe} PRIVATE LDTEST_DIR="$<TARGET_FILE_DIR:ldTestMod>")
# A module built without the boundary: the loader binds its C-library calls
# to the image's.
add_library(ldTestPlain MODULE ${CMAKE_CURRENT_SOURCE_DIR}/load/mod/ldTestPlain.cpp)
set_target_properties(ldTestPlain PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:ldTestMod>)
add_dependencies(${exe} ldTestPlain)
