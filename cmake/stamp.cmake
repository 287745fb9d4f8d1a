# Writes the image stamp: the MD5 of the firmware object, as the image's
# sysImageStamp (MODE image) or as a module's .bfimage section (MODE module),
# so the loader binds only a module built for this image.
#   cmake -DIN=<firmware object> -DOUT=<source> -DMODE=image|module [-DNAME=<module>] -P stamp.cmake
file(MD5 ${IN} sum)
if(MODE STREQUAL "image")
  set(text "// The image stamp, made at build time; do not edit.\nextern \"C\" const char sysImageStamp[] = \"${sum}\";\n")
else()
  set(text "// The image this module was built for, made at build time; do not edit.\n__attribute__((section(\".bfimage\"), used)) const char ${NAME}ImageStamp[] = \"${sum}\";\n")
endif()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
