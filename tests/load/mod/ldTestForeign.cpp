// A module built for another image.
__attribute__((section(".bfimage"), used)) const char ldTestForeignImageStamp[] = "another-image";

extern "C" int ldTestForeignEntry(int x) { return x + 3; }
