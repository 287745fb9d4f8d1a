// The boot ROM stand-in: reads the run options, brings the board up and
// starts the image.
#pragma once

int bootRomMain(int argc, char** argv);

// Options of this run.
struct BootRomOptions {
    const char* boardFile;  // board description (NULL: the built-in default)
    const char* stateDir;   // where the board keeps its state files
    int startType;          // start type passed to the image
};
extern BootRomOptions bootRomOptions;
