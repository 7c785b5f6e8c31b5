// The output of BY groups kept in holds on threads of their own and released in group order: the
// same listing, report documents, graph files and log as the same tables and graphs made on the
// step's thread, and nothing from a hold dropped.

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/object.h"
#include "host/rpx_protocol.h"
#include "runtime/output/manager.h"
#include "runtime/output/render.h"
#include "runtime/report/report.h"
#include "runtime/session.h"
#include "runtime/step.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace rt::output {
namespace {

namespace code = host::rpxcode;
namespace type = host::rpxtype;
namespace method = host::rpxmethod;
using host::RpxAttribute;

// A method call through the object's class, as the module's calls go.
int call(host::HostObject* pObject, int iMethod, std::vector<RpxAttribute>& aAttr) {
  for (host::HostClass* pClass = pObject->pClass; pClass != nullptr; pClass = pClass->pParent) {
    for (host::HostMethodEntry* p = pClass->aBucket[static_cast<uint32_t>(iMethod) & pClass->mask];
         p != nullptr; p = p->pNext) {
      if (p->method != iMethod) continue;
      return p->pImpl->routine(pObject, p->pContext, p->pImpl->iValue,
                               static_cast<int>(aAttr.size()), aAttr.data(), p);
    }
  }
  return host::kNoSuchMethod;
}

RpxAttribute literal(uint16_t c, const char* z) {
  RpxAttribute a{};
  a.code = c;
  a.type = type::kLiteral;
  a.extra = std::strlen(z);
  a.pText = z;
  return a;
}
RpxAttribute integer(uint16_t c, int32_t value) {
  RpxAttribute a{};
  a.code = c;
  a.type = type::kInt;
  a.value = static_cast<uint32_t>(value);
  return a;
}
RpxAttribute handle(uint16_t c, host::HostObject* p) {
  RpxAttribute a{};
  a.code = c;
  a.type = type::kHandle;
  a.value = reinterpret_cast<uint64_t>(p);
  return a;
}

host::HostObject* created(host::HostObject* pFrom, std::vector<RpxAttribute> aAttr) {
  aAttr.push_back(handle(code::kOutHandle, nullptr));
  EXPECT_EQ(call(pFrom, method::kCreate, aAttr), 0);
  return reinterpret_cast<host::HostObject*>(aAttr.back().value);
}

// One client of the manager: a data object of two double columns bound to its own slots, as a
// group's run state binds the slots of its rows.
struct Client {
  host::HostObject* pManager = nullptr;
  host::HostObject* pData = nullptr;
  double aSlot[2] = {0, 0};

  explicit Client(host::HostObject* pManagerGiven) : pManager(pManagerGiven) {
    pData = created(pManager, {literal(code::kClass, "rpx"), literal(code::kSubclass, "data"),
                               literal(code::kName, "TsPhantom")});
    const char* const kNames[2] = {"Iteration", "Parm"};
    for (int j = 0; j < 2; ++j) {
      RpxAttribute slot{};
      slot.code = code::kSlot;
      slot.type = type::kSlot;
      slot.value = reinterpret_cast<uint64_t>(&aSlot[j]);
      std::vector<RpxAttribute> aAttr = {integer(code::kColumnKind, host::kColumnDouble),
                                         literal(code::kName, kNames[j]), slot};
      EXPECT_EQ(call(pData, method::kAddColumn, aAttr), 0);
    }
    std::vector<RpxAttribute> aEnd;
    EXPECT_EQ(call(pData, method::kEndDeclaration, aEnd), 0);
  }

  // A table of n rows (i, base + i / 4) under template zPath; returns its handle (the one a graph
  // names a hidden table by).
  host::HostObject* table(const char* zPath, int n, double base, bool bHidden) {
    host::HostObject* pHidden = nullptr;
    RpxAttribute hiddenOut{};
    hiddenOut.code = code::kHiddenOut;
    hiddenOut.type = type::kHandleOut;
    hiddenOut.value = reinterpret_cast<uint64_t>(&pHidden);
    std::vector<RpxAttribute> aOpen = {handle(code::kPositional, nullptr),
                                       handle(code::kPositional, pData),
                                       literal(code::kGroupOrPath, zPath)};
    if (bHidden) aOpen.push_back(integer(code::kHidden, 1));
    aOpen.push_back(hiddenOut);
    EXPECT_EQ(call(pManager, method::kOpenTable, aOpen), 0);
    std::vector<RpxAttribute> aNone;
    for (int i = 0; i < n; ++i) {
      aSlot[0] = i;
      aSlot[1] = base + i / 4.0;
      EXPECT_EQ(call(pData, method::kEmitRow, aNone), 0);
    }
    std::vector<RpxAttribute> aClose = {aOpen[0]};
    EXPECT_EQ(call(pManager, method::kCloseTable, aClose), 0);
    return pHidden;
  }

  int graph(host::HostObject* pHidden) {
    RpxAttribute tables{};
    tables.code = code::kGraphTables;
    tables.type = type::kHandleArray;
    tables.extra = 1;
    tables.pText = &pHidden;
    std::vector<RpxAttribute> aAttr = {literal(code::kName, "TracePlot"),
                                       literal(code::kGroupOrPath, "Anlt.VU.Graphics.TracePlot"),
                                       tables};
    return call(pManager, method::kRenderGraph, aAttr);
  }

  // A group's output: a shown table, a hidden one and the graph drawn from it, another shown one.
  void group_output(double base) {
    table("anlt.vu.Univariate", 3, base, false);
    EXPECT_EQ(graph(table("anlt.vu.TsPhantom", 6, base, true)), 0);
    table("anlt.vu.Univariate", 2, base + 1, false);
  }
};

std::vector<ByValue> by_of(int g) {
  return {{"g", std::to_string(g)}};
}

// What a run leaves: listing, log, the HTML and JSON documents of its report, and its graph files
// by name.
struct Outputs {
  std::string zListing, zLog, zHtml, zJson;
  std::map<std::string, std::string> aFile;
};

enum class Way { kDirect, kHeld, kSecondDropped };

// Groups 1 and 2 made on the step's thread (each begun as the data library begins a group), or
// each in a hold on a thread of its own, both at once, released in order; kSecondDropped drops
// group 2's hold, and makes group 1 alone on the step's thread for the direct run it matches.
// bKeepReport: whether the report keeps every table (else a shown table is freed once listed and a
// hidden one at the next group, as the `vu` command runs without --html and --json).
Outputs run(Way way, bool bSecondToo, bool bKeepReport = true) {
  vutest::TempFolder folder;
  SessionSettings settings;
  settings.zGraphFolder = folder.path();
  settings.bKeepReport = bKeepReport;
  vutest::HostFixture host(settings);
  Outputs out;
  EXPECT_TRUE(host.expect_step([&] {
    Session& session = current_session();
    session.report().begin_step(1);
    host::HostObject* pManager = created(
        make_context(), {literal(code::kClass, "rpx"), literal(code::kSubclass, "manager")});
    Client client1(pManager);
    Client client2(pManager);
    if (way == Way::kDirect) {
      session.report().begin_by_group(by_of(1));
      session.begin_log_group(by_line(by_of(1)));
      client1.group_output(10);
      if (bSecondToo) {
        session.report().begin_by_group(by_of(2));
        session.begin_log_group(by_line(by_of(2)));
        client2.group_output(20);
      }
      return;
    }
    OutputHold hold1(by_of(1));
    auto pHold2 = std::make_unique<OutputHold>(by_of(2));
    std::thread second([&] {
      hold_output(pHold2.get());
      client2.group_output(20);
      hold_output(nullptr);
    });
    std::thread first([&] {
      hold_output(&hold1);
      client1.group_output(10);
      hold_output(nullptr);
    });
    first.join();
    second.join();
    EXPECT_EQ(hold1.pending(), 4u);
    EXPECT_EQ(release_all(hold1), 0);
    EXPECT_EQ(hold1.pending(), 0u);
    if (way == Way::kSecondDropped) {
      pHold2.reset();
      return;
    }
    EXPECT_EQ(release_all(*pHold2), 0);
  }));
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string zName = entry.path().filename().string();
    out.aFile[zName] = folder.read(zName);
  }
  // Each run has a graph folder of its own, which its texts name as "<folder>". The drawing
  // library numbers the surfaces of SVG documents across the process ("surface11"), so that a
  // run's numbers follow those drawn by the runs before it in this test program: they are given
  // from the run's first, which keeps the order its graphs were drawn in.
  const std::regex surface("surface([0-9]+)");
  long first = -1;
  for (const auto& [zName, zBytes] : out.aFile) {
    for (auto it = std::sregex_iterator(zBytes.begin(), zBytes.end(), surface);
         it != std::sregex_iterator(); ++it) {
      const long n = std::stol((*it)[1].str());
      if (first < 0 || n < first) first = n;
    }
  }
  const auto stable = [&](std::string z) {
    for (size_t i = z.find(folder.path()); i != std::string::npos; i = z.find(folder.path(), i)) {
      z.replace(i, folder.path().size(), "<folder>");
    }
    std::string zOut;
    auto it = std::sregex_iterator(z.begin(), z.end(), surface);
    size_t iFrom = 0;
    for (; it != std::sregex_iterator(); ++it) {
      zOut += z.substr(iFrom, static_cast<size_t>(it->position()) - iFrom);
      zOut += "surface+" + std::to_string(std::stol((*it)[1].str()) - first);
      iFrom = static_cast<size_t>(it->position() + it->length());
    }
    return zOut + z.substr(iFrom);
  };
  out.zListing = stable(host.listing());
  out.zLog = stable(host.log());
  out.zHtml = stable(render_html(host.session().report()));
  out.zJson = stable(render_json(host.session().report()));
  for (auto& [zName, zBytes] : out.aFile) zBytes = stable(zBytes);
  return out;
}

void expect_same(const Outputs& a, const Outputs& b) {
  EXPECT_EQ(a.zListing, b.zListing);
  EXPECT_EQ(a.zLog, b.zLog);
  EXPECT_EQ(a.zHtml, b.zHtml);
  EXPECT_EQ(a.zJson, b.zJson);
  EXPECT_EQ(a.aFile, b.aFile);
}

// Two groups' tables and graphs made at once in holds and released in order give the bytes of
// the same made one after another on the step's thread: the graph files numbered in group order,
// each table and graph under its group's BY line, in its place in the documents.
TEST(OutputHolds, GroupsReleasedInOrderGiveTheBytesOfOneThread) {
  for (const bool bKeepReport : {true, false}) {
    SCOPED_TRACE(bKeepReport ? "report kept" : "report not kept");
    const Outputs direct = run(Way::kDirect, true, bKeepReport);
    ASSERT_EQ(direct.aFile.size(), 2u);
    EXPECT_TRUE(direct.aFile.contains("001-TracePlot--g_1.svg"));
    EXPECT_TRUE(direct.aFile.contains("002-TracePlot--g_2.svg"));
    EXPECT_NE(direct.zListing.find("g=2"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      expect_same(run(Way::kHeld, true, bKeepReport), direct);
    }
  }
}

// A hold dropped (its group failed or was stopped) releases nothing: the run is that of group 1
// alone.
TEST(OutputHolds, AHoldDroppedReleasesNothing) {
  const Outputs held = run(Way::kSecondDropped, false);
  expect_same(held, run(Way::kDirect, false));
  EXPECT_EQ(held.aFile.size(), 1u);
  EXPECT_EQ(held.zListing.find("g=2"), std::string::npos);
}

// A graph names hidden tables of its own group only: on a thread that holds its output, a hidden
// table of the step's thread (or of another hold) is refused, and the hold keeps no graph.
TEST(OutputHolds, AGraphOverAnotherGroupsHiddenTableIsRefused) {
  vutest::HostFixture host;
  EXPECT_TRUE(host.expect_step([&] {
    host::HostObject* pManager = created(
        make_context(), {literal(code::kClass, "rpx"), literal(code::kSubclass, "manager")});
    Client client(pManager);
    host::HostObject* pDirect = client.table("anlt.vu.TsPhantom", 4, 1, true);
    OutputHold hold({});
    std::thread worker([&] {
      hold_output(&hold);
      EXPECT_EQ(client.graph(pDirect), host::kRpxNullObject);
      const auto zWhy = failure_text(host::kRpxNullObject);
      ASSERT_TRUE(zWhy.has_value());
      EXPECT_NE(zWhy->find("another BY group"), std::string::npos) << *zWhy;
      hold_output(nullptr);
    });
    worker.join();
    EXPECT_EQ(hold.pending(), 0u);
    EXPECT_EQ(release_next(hold), 1);
  }));
}

// Another service's deliveries kept in a hold run at its release in their places among the
// tables, the status of each given back (another table after a failing one is released still);
// its resources are the hold's, one per key, made at their first use and none on a thread that
// holds no output.
TEST(OutputHolds, DeliveriesOfOtherServicesRunInTheirPlaces) {
  struct Tag : StepResource {
    void finish(bool) override {}
  };
  const char kKey = 0;
  vutest::HostFixture host;
  EXPECT_TRUE(host.expect_step([&] {
    host::HostObject* pManager = created(
        make_context(), {literal(code::kClass, "rpx"), literal(code::kSubclass, "manager")});
    Client client(pManager);
    OutputHold hold({});
    std::vector<std::string> aRun;
    const auto make = [] { return std::make_unique<Tag>(); };
    StepResource* apResource[2] = {nullptr, nullptr};
    EXPECT_FALSE(hold_delivery([] { return 0; }));
    EXPECT_EQ(held_resource(&kKey, make), nullptr);
    std::thread worker([&] {
      hold_output(&hold);
      apResource[0] = held_resource(&kKey, make);
      EXPECT_TRUE(hold_delivery([&] {
        aRun.push_back("first, before the table: " +
                       std::to_string(host.session().report().tables().size()));
        return 0;
      }));
      client.table("anlt.vu.ModelInfo", 2, 1, false);
      EXPECT_TRUE(hold_delivery([&] {
        aRun.push_back("second, after it: " +
                       std::to_string(host.session().report().tables().size()));
        return host::kRpxNullObject;
      }));
      client.table("anlt.vu.MissPattern", 2, 1, false);
      apResource[1] = held_resource(&kKey, make);
      hold_output(nullptr);
    });
    worker.join();
    EXPECT_NE(apResource[0], nullptr);
    EXPECT_EQ(apResource[1], apResource[0]);
    EXPECT_TRUE(aRun.empty());
    EXPECT_EQ(hold.pending(), 4u);
    EXPECT_EQ(release_next(hold), 0);
    EXPECT_EQ(release_next(hold), 0);
    EXPECT_EQ(release_next(hold), host::kRpxNullObject);
    EXPECT_EQ(release_next(hold), 0);
    EXPECT_EQ(release_next(hold), 1);
    EXPECT_EQ(aRun,
              (std::vector<std::string>{"first, before the table: 0", "second, after it: 1"}));
  }));
}

}  // namespace
}  // namespace rt::output
