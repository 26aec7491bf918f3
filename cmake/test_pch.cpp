// The test programs' precompiled header is built from this file's target (qv-test-pch); every
// test program reuses it.
