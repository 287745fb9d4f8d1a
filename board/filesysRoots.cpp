// The names of the two mount points, from which every component builds its
// file paths (an object of their own: components that only name the paths
// need nothing else of the file systems).
#include "board/filesys.h"

extern "C" {

const char* nvfsRoot = "/nvfs";
const char* ffsRoot = "/ffs";

}  // extern "C"
