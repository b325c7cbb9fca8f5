// The header every test program includes, precompiled once for all of them (it and the
// standard headers it brings were most of a test's compile time). Only that: a header
// forced into every program would hide one a test uses but does not include.
#include <gtest/gtest.h>
