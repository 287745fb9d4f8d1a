// HTTP requests: the path after "GET ", the Basic credentials and the text
// view's choice of /nvfs files.
#include <string>

#include "mgmt/httpd.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string req = fuzz::text(data, size, HTTPD_REQUEST_MAX - 1);
    char path[HTTPD_PATH_MAX], user[64], pass[64];
    if (httpdRequestPath(req.c_str(), path) == 0 && path[0] == '/') httpdTextViewAllowed(path + 1);
    httpdRequestCredentials(req.c_str(), user, pass);
    httpdTextViewAllowed(req.c_str());
    return 0;
}
