// A module that needs a routine the image does not have.
extern "C" int ldTestNowhere(int);

extern "C" int ldTestUndefEntry(int x) { return ldTestNowhere(x) + 1; }
