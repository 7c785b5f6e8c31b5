#include "runtime/data/library.h"

#include <gtest/gtest.h>

namespace {

TEST(DataLibrary, Placeholder) {
  SUCCEED();
}

}  // namespace
