// Loading the procedure module: what the loader sets up for the libraries the module brings.
#include "runtime/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The module runs its BLAS on the calling thread, so the loader asks OpenBLAS for no pool of
// waiting threads before the library is loaded; a count the user set is left alone. The load
// itself fails here (no such file), after the setting is made.
TEST(ModuleLoad, TheBlasStartsWithoutAThreadPoolUnlessTheUserChoseOne) {
  struct Case {
    std::optional<std::string> given;
    std::string want;
  };
  const Case aCase[] = {{std::nullopt, "1"}, {"4", "4"}, {"1", "1"}};
  const char* zSaved = std::getenv("OPENBLAS_NUM_THREADS");
  const std::optional<std::string> saved =
      zSaved != nullptr ? std::optional<std::string>(zSaved) : std::nullopt;
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.given.value_or("(unset)"));
    if (c.given) {
      setenv("OPENBLAS_NUM_THREADS", c.given->c_str(), 1);
    } else {
      unsetenv("OPENBLAS_NUM_THREADS");
    }
    EXPECT_THROW(rt::Module("no-such-folder/libqelvu.so"), std::runtime_error);
    const char* zNow = std::getenv("OPENBLAS_NUM_THREADS");
    ASSERT_NE(zNow, nullptr);
    EXPECT_EQ(std::string(zNow), c.want);
  }
  if (saved) {
    setenv("OPENBLAS_NUM_THREADS", saved->c_str(), 1);
  } else {
    unsetenv("OPENBLAS_NUM_THREADS");
  }
}

}  // namespace
