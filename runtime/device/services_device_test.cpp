// Device-graphics services: number texts of tick values, colour names and codes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/device.h"
#include "runtime/device/device.h"
#include "runtime/services.h"
#include "tests/support/host_fixture.h"

namespace rt::device {
namespace {

TEST(DeviceServices, BestFormatSharesDecimalsAcrossTickValues) {
  vutest::HostFixture fixture;
  fixture.in_step([] {
    host::MemoryPool* pPool = current_session().step()->pools().general().object();
    struct Case {
      const char* zName;
      std::vector<double> aValue;
      std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"halves", {0, 0.5, 1.0}, {"0.0", "0.5", "1.0"}},
        {"integers", {0, 25, 50}, {"0", "25", "50"}},
        {"negative", {-1, -0.5, 0, 0.5, 1}, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
        {"quarters", {0, 2.5, 5}, {"0.0", "2.5", "5.0"}},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      std::vector<host::TextBox> aBox(c.aValue.size());
      int64_t formatId = -1;
      int width = 0;
      ASSERT_EQ(svc::ggbestr(c.aValue.data(), static_cast<int>(c.aValue.size()), pPool, aBox.data(),
                             32, &formatId, &width, 1),
                0);
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(std::string(aBox[i].pText, static_cast<size_t>(aBox[i].length)), c.want[i]);
      }
    }
  });
}

TEST(DeviceServices, ColourNamesAndCodes) {
  EXPECT_EQ(colour_of("RED")->r, 255);
  EXPECT_EQ(colour_of("cxFF8000")->g, 0x80);
  EXPECT_FALSE(colour_of("NOTACOLOUR").has_value());
  vutest::HostFixture fixture;
  fixture.in_step([] {
    // A colour name of more than 16 characters becomes its code in the 16-character field.
    char aOut[16];
    const char* zLong = "LIGHTGOLDENRODYELLOW";
    ASSERT_EQ(svc::ggc2rgb(zLong, static_cast<int>(std::strlen(zLong)), aOut), 0);
    EXPECT_EQ(std::string(aOut, 16), "CXFAFAD2        ");
    EXPECT_NE(svc::ggc2rgb("NOSUCHCOLOURNAMEX", 17, aOut), 0);
  });
}

}  // namespace
}  // namespace rt::device
