// Device-graphics services: number texts of tick values, colour names and codes.
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/device.h"
#include "runtime/base/services.h"
#include "runtime/device/device.h"
#include "tests/support/host_fixture.h"

namespace rt::device {
namespace {

TEST(DeviceServices, BestFormatSharesDecimalsAcrossTickValues) {
  vutest::HostFixture fixture;
  fixture.expect_step([] {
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
  // The usual spellings of the named sets: GREY and GRAY, LT/LIGHT and DK/DARK prefixes (taken
  // from the set when it has the name, else the base colour half way to white, or at 139/255 as
  // the set's dark colours stand to theirs), GRAY0..GRAY100 as a percentage of white.
  struct Case {
    const char* zName;
    std::optional<uint32_t> want;  // 0xRRGGBB
  };
  const Case kCases[] = {
      {"RED", 0xFF0000},           {"cxFF8000", 0xFF8000},      {"#0000ff", 0x0000FF},
      {"GREY", 0x808080},          {"LTGRAY", 0xD3D3D3},        {"ltgrey", 0xD3D3D3},
      {"Light Grey", 0xD3D3D3},    {"DKGRAY", 0xA9A9A9},        {"dkgreen", 0x006400},
      {"LIGHTRED", 0xFF7F7F},      {"DKYELLOW", 0x8B8B00},      {"LTBROWN", 0xD29494},
      {"DARKSLATEGREY", 0x2F4F4F}, {"GRAY50", 0x808080},        {"grey0", 0x000000},
      {"GRAY100", 0xFFFFFF},       {"GRAY101", std::nullopt},   {"NOTACOLOUR", std::nullopt},
      {"LT", std::nullopt},        {"DKNOTHING", std::nullopt}, {"CX12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::optional<Rgb> rgb = colour_of(c.zName);
    ASSERT_EQ(rgb.has_value(), c.want.has_value());
    if (!rgb) continue;
    EXPECT_EQ(uint32_t{rgb->r} << 16 | uint32_t{rgb->g} << 8 | rgb->b, *c.want);
  }
  vutest::HostFixture fixture;
  fixture.expect_step([] {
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
