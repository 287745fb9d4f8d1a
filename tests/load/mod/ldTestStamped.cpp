// A module built for the test image: it carries the image's stamp.
__attribute__((section(".bfimage"), used)) const char ldTestStampedImageStamp[] = "ld-test-image";

extern "C" int ldTestStampedEntry(int x) { return x + 2; }
