// GBIC identification of the ISP ports.
#include "fc/fcIsp.h"

int fcIdentifyGBIC(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    return c ? 0 : -1;
}
