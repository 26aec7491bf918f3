// A fuzz target that accepts every input: the driver's own tests run it to see how the driver
// reads its command line.
#include "driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
