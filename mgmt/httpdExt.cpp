// Weak default of the library-control page, which comes with the tape and
// changer commands: no page is made, so the server answers Not Found.
#include "mgmt/httpd.h"

extern "C" {

__attribute__((weak)) int httpdChangerPage(char*, int) { return -1; }

}  // extern "C"
