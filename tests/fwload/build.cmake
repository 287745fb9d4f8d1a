# The loader's boards run on the persistent storage tests' fixture; the
# containers come from the host's builder and reader.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/storage/storefix.cpp)
add_dependencies(${exe} bf-mkimage bf-readimage)
target_compile_definitions(${exe} PRIVATE "BF_MKIMAGE=\"$<TARGET_FILE:bf-mkimage>\""
                                          "BF_READIMAGE=\"$<TARGET_FILE:bf-readimage>\"")
