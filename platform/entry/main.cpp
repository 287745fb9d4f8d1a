// Process entry of the emulated board: hands over to the boot ROM stand-in.
#include "platform/boot/bootrom.h"

int main(int argc, char** argv) { return bootRomMain(argc, argv); }
