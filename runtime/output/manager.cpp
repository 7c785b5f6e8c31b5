// The output manager: host classes in the layout of host/object.h, whose method routines read
// the attribute records of host/rpx_protocol.h. Every failure answers a negative status and keeps
// its text for `xprrlog`; create (147) and open (422) never answer the tolerated status.

#include "runtime/output/manager.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>

#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/device.h"
#include "host/message_names.h"
#include "host/packed.h"
#include "host/rpx_protocol.h"
#include "host/text.h"
#include "runtime/base/catalogue.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/memory_limit.h"
#include "runtime/memory_account.h"
#include "runtime/output/graphs.h"
#include "runtime/output/render.h"
#include "runtime/output/templates.h"
#include "runtime/report/report.h"
#include "runtime/session.h"
#include "runtime/step.h"

namespace rt::output {

namespace {

using host::RpxAttribute;
namespace code = host::rpxcode;
namespace type = host::rpxtype;
namespace method = host::rpxmethod;

enum class Kind { kContext, kManager, kData, kTable, kGroup, kCollection };

// What the module holds: the host object header, allocated apart from the runtime's object so
// that it can outlive it.
struct Shell {
  host::HostObject head;
};

class RpxObject {
 public:
  // The object's handle is pShell when given (a released object's shell, taken over), else a
  // shell of its own.
  RpxObject(Kind kind, host::HostClass* pClass, std::unique_ptr<Shell> pShell = nullptr)
      : kind_(kind), pShell_(pShell ? std::move(pShell) : std::make_unique<Shell>()) {
    pShell_->head.pClass = pClass;
  }
  virtual ~RpxObject() = default;
  RpxObject(const RpxObject&) = delete;
  RpxObject& operator=(const RpxObject&) = delete;
  Kind kind() const { return kind_; }
  host::HostObject* handle() { return &pShell_->head; }
  // At its release the object gives up its shell, whose class becomes `pClass` (it answers no
  // method), and the object itself can be freed: a step of many BY groups releases objects by
  // the thousand. handle() is not valid afterwards.
  std::unique_ptr<Shell> retire(host::HostClass* pClass) {
    pShell_->head.pClass = pClass;
    return std::move(pShell_);
  }

 private:
  Kind kind_;
  std::unique_ptr<Shell> pShell_;
};

// A declared column and the slot it is bound to.
struct BoundColumn {
  Column column;
  const void* pSlot = nullptr;
};

class TableHandle;

class DataObject : public RpxObject {
 public:
  using RpxObject::RpxObject;
  std::string zName, zLabel;
  std::vector<BoundColumn> aColumn;
  std::map<std::string, Dynamic> aDynamic;
  bool bDeclared = false;
  TableHandle* pOpen = nullptr;
};

class TableHandle : public RpxObject {
 public:
  using RpxObject::RpxObject;
  DataObject* pData = nullptr;
  Table table;
  bool bRowsEnded = false;
};

// An output group (method 300): the graphs made while it is open carry its name and label.
class GroupObject : public RpxObject {
 public:
  using RpxObject::RpxObject;
  std::string zName, zLabel;
};

// A collection (method 147 with class "collection"): a list, or an associative array whose
// elements have text keys. An element is a pointer or a handle, kept as the caller gave it.
class CollectionObject : public RpxObject {
 public:
  using RpxObject::RpxObject;
  struct Element {
    std::string zKey;
    uint64_t value = 0;
  };
  bool bAssociative = false;
  std::vector<Element> aElement;
};

struct TextValue {
  std::string zText;
};

}  // namespace

// A table or graph a hold keeps, in the order made. A graph's hidden tables (Graph::aTable) are
// indexes of the hold's items until its release.
struct HeldItem {
  bool bGraph = false;
  Table table;
  host::HostObject* pHidden = nullptr;  // a hidden table's handle, which graphs name it by
  Graph graph;           // a graph not drawn yet: its template path, names and output group
  size_t iReport = 0;    // a table released: its index in the report
  HeldDelivery deliver;  // another service's delivery (hold_delivery): neither table nor graph
};

struct HoldState {
  std::vector<ByValue> aBy;
  std::string zByLine;
  std::deque<HeldItem> aItem;
  size_t iNext = 0;     // the next item to release
  bool bBegun = false;  // its BY group has begun in the report and the log
  // The output group open on the hold's thread (method 300), and its last failure (xprrlog).
  GroupObject* pGroup = nullptr;
  int lastStatus = 0;
  std::string zLastFailure;
  // What other services keep for the hold's thread (held_resource), by their keys.
  std::map<const void*, std::unique_ptr<StepResource>> aResource;
};

HoldState& state_of(OutputHold& hold) {
  return *hold.pState_;
}

namespace {

// The hold the calling thread's tables and graphs go to; null when they are delivered as made.
thread_local HoldState* tHold = nullptr;

// A hidden table as a graph names it: its index in the report, or in a hold not released yet.
struct HiddenRef {
  HoldState* pHold = nullptr;
  size_t iTable = 0;
};

// The output objects and texts of the running step.
class OutputArea : public StepResource {
 public:
  void finish(bool) override {}
  // A new object; its handle is the shell of the object released longest ago once more than
  // kReleasedShellsKept shells wait, else a new one.
  template <typename T>
  T* make(Kind kind, host::HostClass* pClass) {
    std::unique_ptr<Shell> pShell;
    if (aDead_.size() > kReleasedShellsKept) {
      pShell = std::move(aDead_.front());
      aDead_.pop_front();
      aHidden_.erase(&pShell->head);
    }
    auto pObject = std::make_unique<T>(kind, pClass, std::move(pShell));
    T* p = pObject.get();
    aObject_[p->handle()] = std::move(pObject);
    return p;
  }
  RpxObject* find(host::HostObject* pHandle) const {
    const auto it = aObject_.find(pHandle);
    return it == aObject_.end() ? nullptr : it->second.get();
  }
  // A released object leaves the live objects and is freed; its shell stays, answering every
  // method with a failure, so a stale handle is refused instead of read after its end, until
  // kReleasedShellsKept objects have been released after it (then a new object takes it over:
  // a step of many BY groups releases objects by the thousand, and its memory must not grow
  // with them). The caller does not touch the object afterwards.
  void destroy(RpxObject* pObject, host::HostClass* pReleased) {
    const auto it = aObject_.find(pObject->handle());
    if (it == aObject_.end()) return;
    aDead_.push_back(it->second->retire(pReleased));
    aObject_.erase(it);
  }
  // Texts are never released before the step ends and never changed, so one text serves every
  // request for the same characters: a step of many BY groups asks for the same ones in each.
  void* text(std::string zText) {
    const auto it = aByContent_.find(zText);
    if (it != aByContent_.end()) return it->second;
    auto pText = std::make_unique<TextValue>(TextValue{std::move(zText)});
    TextValue* p = pText.get();
    aText_.emplace(reinterpret_cast<uint64_t>(p), std::move(pText));
    aByContent_.emplace(std::string_view(p->zText), p);
    return p;
  }
  const TextValue* find_text(uint64_t value) const {
    const auto it = aText_.find(value);
    return it == aText_.end() ? nullptr : it->second.get();
  }
  // A failure's text is the calling thread's: a thread that holds its output keeps it in its hold.
  int fail(int status, std::string zWhy) {
    int& last = tHold != nullptr ? tHold->lastStatus : lastStatus_;
    std::string& zLast = tHold != nullptr ? tHold->zLastFailure : zLastFailure_;
    last = status;
    zLast = std::move(zWhy);
    return status;
  }
  std::optional<std::string> failure(int status) const {
    const int last = tHold != nullptr ? tHold->lastStatus : lastStatus_;
    const std::string& zLast = tHold != nullptr ? tHold->zLastFailure : zLastFailure_;
    if (status != last || zLast.empty()) return std::nullopt;
    return zLast;
  }
  // Hidden tables stay readable after their close: the handle a graph names them by, and their
  // index in the report or in the hold that keeps them (until a new object takes the handle
  // over).
  void keep_hidden(host::HostObject* pHandle, HiddenRef ref) { aHidden_[pHandle] = ref; }
  std::optional<HiddenRef> hidden(host::HostObject* pHandle) const {
    const auto it = aHidden_.find(pHandle);
    if (it == aHidden_.end()) return std::nullopt;
    return it->second;
  }
  // A hold is released or dropped: its hidden tables name the report's index given (released) or
  // none (dropped).
  void forget_hold(const HoldState* pHold) {
    std::erase_if(aHidden_, [&](const auto& entry) { return entry.second.pHold == pHold; });
  }
  // The open output group of the calling thread.
  GroupObject*& open_group() { return tHold != nullptr ? tHold->pGroup : pGroup_; }
  // Every method, query and release runs under this lock: threads that hold their output call
  // the manager at once.
  std::mutex& mutex() { return mutex_; }
  std::vector<HandOver> aHandOver;  // the graphs handed over by method 4966, in order

 private:
  std::map<host::HostObject*, std::unique_ptr<RpxObject>> aObject_;
  std::deque<std::unique_ptr<Shell>> aDead_;  // the released objects' shells, oldest first
  // The texts by the address handed out for them (a hash look-up: a step of many BY groups
  // makes texts by the thousand).
  std::unordered_map<uint64_t, std::unique_ptr<TextValue>> aText_;
  std::unordered_map<std::string_view, TextValue*> aByContent_;  // views of the texts' own
  std::map<host::HostObject*, HiddenRef> aHidden_;
  int lastStatus_ = 0;
  std::string zLastFailure_;
  GroupObject* pGroup_ = nullptr;  // the open output group of the step's thread, if any
  std::mutex mutex_;
};

const char kAreaKey = 0;

OutputArea* area() {
  StepContext* pStep = current_session().step();
  if (pStep == nullptr) return nullptr;
  auto* pArea = static_cast<OutputArea*>(pStep->resource(&kAreaKey));
  if (pArea == nullptr) {
    auto pNew = std::make_unique<OutputArea>();
    pArea = pNew.get();
    pStep->attach(&kAreaKey, std::move(pNew));
  }
  return pArea;
}

// ---- Attributes ----

class Args {
 public:
  Args(OutputArea& area, int nArg, void* pArgs)
      : area_(area),
        a_(static_cast<RpxAttribute*>(pArgs), pArgs == nullptr || nArg < 0 ? 0 : nArg) {}
  size_t size() const { return a_.size(); }
  RpxAttribute& operator[](size_t i) { return a_[i]; }
  // The first record of `code` at or after `iFrom`; null when none.
  RpxAttribute* find(uint16_t wanted, size_t iFrom = 0) {
    for (size_t i = iFrom; i < a_.size(); ++i) {
      if (a_[i].code == wanted) return &a_[i];
    }
    return nullptr;
  }
  std::optional<std::string> text(const RpxAttribute* p) const {
    if (p == nullptr) return std::nullopt;
    if (p->type == type::kLiteral) {
      if (p->pText == nullptr && p->extra != 0) return std::nullopt;
      return std::string(static_cast<const char*>(p->pText), static_cast<size_t>(p->extra));
    }
    if (p->type == type::kText) {
      const TextValue* pValue = area_.find_text(p->value);
      if (pValue != nullptr) return pValue->zText;
    }
    return std::nullopt;
  }
  static std::optional<int32_t> integer(const RpxAttribute* p) {
    if (p == nullptr) return std::nullopt;
    if (p->type == type::kInt) return static_cast<int32_t>(p->value & 0xFFFFFFFFu);
    if (p->type == type::kFlag) return static_cast<int32_t>(p->extra & 0xFFFFFFFFu);
    return std::nullopt;
  }
  // The value of a dynamic (record 287): an integer, a flag or a text.
  std::optional<Dynamic> dynamic(const RpxAttribute* p) const {
    if (auto value = integer(p)) return Dynamic{*value};
    if (auto zText = text(p)) return Dynamic{*zText};
    return std::nullopt;
  }

 private:
  OutputArea& area_;
  std::span<RpxAttribute> a_;
};

// The first n characters of p up to a NUL, trailing blanks removed.
std::string_view blank_trimmed(const char* p, size_t n) {
  size_t nUsed = 0;
  while (nUsed < n && p[nUsed] != '\0') ++nUsed;
  while (nUsed > 0 && p[nUsed - 1] == ' ') --nUsed;
  return std::string_view(p, nUsed);
}
std::string trim_blanks(const char* p, size_t n) {
  return std::string(blank_trimmed(p, n));
}

// Reads the pairs of 311 name and 287 value from `iFrom` on into `aDynamic`; false when a pair
// is incomplete or unreadable.
bool read_dynamics(Args& args, size_t iFrom, std::map<std::string, Dynamic>& aDynamic) {
  for (size_t i = iFrom; i < args.size(); ++i) {
    if (args[i].code != code::kDynamicName) continue;
    const auto zName = args.text(&args[i]);
    if (!zName || i + 1 >= args.size() || args[i + 1].code != code::kDynamicValue) return false;
    const auto value = args.dynamic(&args[i + 1]);
    if (!value) return false;
    aDynamic[*zName] = *value;
    ++i;
  }
  return true;
}

// ---- Classes ----

int method_routine(host::HostObject* pObject, void*, int32_t iValue, int nArg, void* pArgs,
                   host::HostMethodEntry*);
int query_entry(host::HostObject* pObject, void*, int codeAsked, int nArg, void* pArgs);
int release_entry(host::HostObject* pObject, void*, int codeAsked, int nArg, void* pArgs);

// One class: its method table with one implementation per method.
struct ClassRecord {
  host::HostClass klass{};
  std::vector<host::HostMethodImpl> aImpl;
  std::vector<host::HostMethodEntry> aEntry;
  std::vector<host::HostMethodEntry*> aBucket;

  explicit ClassRecord(std::vector<int> aMethod) {
    constexpr uint32_t kMask = 15;
    aImpl.reserve(aMethod.size());
    aEntry.reserve(aMethod.size());
    aBucket.assign(kMask + 1, nullptr);
    for (int number : aMethod) {
      aImpl.push_back(host::HostMethodImpl{&method_routine, {}, number});
    }
    for (size_t i = 0; i < aMethod.size(); ++i) {
      const uint32_t iBucket = static_cast<uint32_t>(aMethod[i]) & kMask;
      aEntry.push_back(host::HostMethodEntry{aBucket[iBucket], nullptr, &aImpl[i], aMethod[i]});
      aBucket[iBucket] = &aEntry.back();
    }
    klass.aBucket = aBucket.data();
    klass.mask = kMask;
    klass.query = {&query_entry, nullptr};
    klass.release = {&release_entry, nullptr};
  }
};

ClassRecord& context_class() {
  static ClassRecord record({method::kCreate});
  return record;
}
ClassRecord& manager_class() {
  static ClassRecord record({method::kCreate, method::kOpenTable, method::kCloseTable,
                             method::kMatrix, method::kStart, host::kMethodTemplateList,
                             host::kMethodHandOver, host::kMethodReleaseList, method::kOpenGroup,
                             method::kRenderGraph});
  return record;
}
ClassRecord& data_class() {
  static ClassRecord record({method::kAddColumn, method::kSetDynamic, method::kEndDeclaration,
                             method::kEmitRow, method::kEndRows});
  return record;
}
ClassRecord& table_class() {
  static ClassRecord record({});
  return record;
}
ClassRecord& collection_class() {
  static ClassRecord record({method::kAdd, method::kLookUp});
  return record;
}
ClassRecord& group_class() {
  static ClassRecord record({});
  return record;
}
// The class of released objects: no methods, and direct entries that refuse.
int refuse_entry(host::HostObject*, void*, int, int, void*) {
  return host::kRpxNullObject;
}
host::HostClass* released_class() {
  static ClassRecord record({});
  record.klass.query = {&refuse_entry, nullptr};
  record.klass.release = {&refuse_entry, nullptr};
  return &record.klass;
}

// ---- Methods ----

bool is_word(const std::optional<std::string>& zText, const char* zWord) {
  return zText && *zText == zWord;
}

int create(OutputArea& area, RpxObject& self, Args& args) {
  RpxAttribute* pOut = args.find(code::kOutHandle);
  if (is_word(args.text(args.find(code::kClass)), "collection") && pOut != nullptr) {
    const auto zKind = args.text(args.find(code::kSubclass));
    if (!is_word(zKind, "associativearray") && !is_word(zKind, "list")) {
      return area.fail(host::kRpxBadArguments,
                       "create: a collection is an \"associativearray\" "
                       "or a \"list\", not \"" +
                           zKind.value_or("") + "\"");
    }
    auto* pCollection = area.make<CollectionObject>(Kind::kCollection, &collection_class().klass);
    pCollection->bAssociative = is_word(zKind, "associativearray");
    pOut->value = reinterpret_cast<uint64_t>(pCollection->handle());
    return 0;
  }
  if (!is_word(args.text(args.find(code::kClass)), "rpx") || pOut == nullptr) {
    return area.fail(host::kRpxBadArguments,
                     "create: the class word must be \"rpx\" and an "
                     "output handle attribute (144) must be given");
  }
  const auto zSubclass = args.text(args.find(code::kSubclass));
  if (self.kind() == Kind::kContext && is_word(zSubclass, "manager")) {
    RpxObject* pManager = area.make<RpxObject>(Kind::kManager, &manager_class().klass);
    pOut->value = reinterpret_cast<uint64_t>(pManager->handle());
    return 0;
  }
  if (self.kind() == Kind::kManager && is_word(zSubclass, "data")) {
    const auto zName = args.text(args.find(code::kName));
    if (!zName || zName->empty()) {
      return area.fail(host::kRpxBadArguments, "create: a data object needs a name (138)");
    }
    auto* pData = area.make<DataObject>(Kind::kData, &data_class().klass);
    pData->zName = *zName;
    pData->zLabel = args.text(args.find(code::kLabel)).value_or("");
    pOut->value = reinterpret_cast<uint64_t>(pData->handle());
    return 0;
  }
  return area.fail(host::kRpxBadArguments,
                   "create: subclass \"" + zSubclass.value_or("") + "\" cannot be made here");
}

int add_column(OutputArea& area, DataObject& data, Args& args) {
  if (data.bDeclared) {
    return area.fail(host::kRpxBadState,
                     "add column: the declaration of data object " + data.zName + " has ended");
  }
  const auto kind = Args::integer(args.find(code::kColumnKind));
  const auto zName = args.text(args.find(code::kName));
  const RpxAttribute* pSlot = args.find(code::kSlot);
  if (!kind || !zName || zName->empty() || pSlot == nullptr || pSlot->type != type::kSlot ||
      pSlot->value == 0) {
    return area.fail(host::kRpxBadArguments, "add column: a column of data object " + data.zName +
                                                 " needs a kind, a name and a slot");
  }
  BoundColumn bound;
  bound.column.zName = *zName;
  bound.column.zLabel = args.text(args.find(code::kLabel)).value_or("");
  bound.pSlot = reinterpret_cast<const void*>(pSlot->value);
  if (const RpxAttribute* pGroup = args.find(code::kGroupOrPath)) {
    bound.column.zGroup = args.text(pGroup).value_or("");
  }
  switch (*kind) {
    case host::kColumnInt:
      bound.column.kind = CellKind::kInt;
      break;
    case host::kColumnDouble:
      bound.column.kind = CellKind::kDouble;
      break;
    case host::kColumnChar: {
      bound.column.kind = CellKind::kChar;
      const auto width = Args::integer(args.find(code::kLength));
      if (!width || *width <= 0) {
        return area.fail(host::kRpxBadArguments,
                         "add column: character column " + *zName + " needs a positive length");
      }
      bound.column.width = *width;
      break;
    }
    default:
      return area.fail(host::kRpxBadArguments, "add column: unknown kind " + std::to_string(*kind) +
                                                   " of column " + *zName);
  }
  for (const BoundColumn& other : data.aColumn) {
    if (other.column.zName == *zName) {
      return area.fail(host::kRpxTolerated, "add column: data object " + data.zName +
                                                " already has a column " + *zName +
                                                "; the second one is left out");
    }
  }
  data.aColumn.push_back(std::move(bound));
  return 0;
}

// Where the rows of a table only the listing reads go past the step's memory account: blocks the
// account grants stay in memory, the others go to an unnamed file of the work folder (none made:
// they stay in memory).
TableRows::SpillPolicy listing_spill() {
  TableRows::SpillPolicy policy;
  policy.keep = [](size_t nBytes) {
    MemoryAccount* pAccount = step_memory();
    return pAccount == nullptr || pAccount->reserve(static_cast<int64_t>(nBytes));
  };
  policy.give_back = [](size_t nBytes) {
    if (MemoryAccount* pAccount = step_memory()) pAccount->give_back(static_cast<int64_t>(nBytes));
  };
  policy.open_file = []() -> int {
    std::string zFolder;
    try {
      zFolder = current_session().work_folder();
    } catch (const std::exception&) {
      return -1;
    }
    const int fd = ::open(zFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string zPath = zFolder + "/table.XXXXXX";
    const int fdNamed = ::mkostemp(zPath.data(), O_CLOEXEC);
    if (fdNamed >= 0) ::unlink(zPath.c_str());
    return fdNamed;
  };
  return policy;
}

int open_table(OutputArea& area, Args& args) {
  if (args.size() < 3 || args[0].code != code::kPositional || args[0].type != type::kHandle ||
      args[1].code != code::kPositional || args[1].type != type::kHandle) {
    return area.fail(host::kRpxBadArguments,
                     "open: the table handle and the data object must come first");
  }
  RpxObject* pObject = area.find(reinterpret_cast<host::HostObject*>(args[1].value));
  if (pObject == nullptr || pObject->kind() != Kind::kData) {
    return area.fail(host::kRpxNullObject, "open: the data object is not a live data object");
  }
  auto& data = static_cast<DataObject&>(*pObject);
  const auto zPath = args.text(args.find(code::kGroupOrPath));
  if (!zPath) return area.fail(host::kRpxBadArguments, "open: no template path (339)");
  const TemplateLook* pLook = find_template(*zPath);
  if (pLook == nullptr) {
    return area.fail(host::kRpxUnknownTemplate, "open: no template has the path " + *zPath);
  }
  if (!data.bDeclared || data.pOpen != nullptr) {
    return area.fail(host::kRpxBadState, "open: data object " + data.zName +
                                             (data.bDeclared ? " already has an open table"
                                                             : " is still being declared"));
  }
  auto* pTable = area.make<TableHandle>(Kind::kTable, &table_class().klass);
  Table& table = pTable->table;
  table.zPath = pLook->zPath;
  table.zName = data.zName;
  table.zLabel = data.zLabel;
  table.aDynamic = data.aDynamic;
  if (!read_dynamics(args, 2, table.aDynamic)) {
    area.destroy(pTable, released_class());
    return area.fail(host::kRpxBadArguments, "open: a dynamic of " + *zPath + " is incomplete");
  }
  const auto hidden = Args::integer(args.find(code::kHidden));
  table.bHidden = pLook->bHidden || (hidden && *hidden != 0);
  // A shown table that the report frees once the listing has it keeps its rows in the work folder
  // past what the step's memory account grants: the listing reads them once per panel.
  if (!table.bHidden && !current_session().report().keeps_all()) {
    table.aRow.spill(listing_spill());
  }
  for (const BoundColumn& bound : data.aColumn) table.aColumn.push_back(bound.column);
  pTable->pData = &data;
  data.pOpen = pTable;
  args[0].value = reinterpret_cast<uint64_t>(pTable->handle());
  if (RpxAttribute* pOut = args.find(code::kHiddenOut)) {
    if (pOut->type == type::kHandleOut && pOut->value != 0) {
      *reinterpret_cast<host::HostObject**>(pOut->value) = pTable->handle();
    }
  }
  return 0;
}

// The threads a large table's listing is made on: CPUCOUNT, at most 8, when THREADS=1; else one.
int listing_workers(const Session& session) {
  return session.work_threads(8);
}

// Adds the table to the report and the listing; returns its index in the report.
size_t deliver_now(Table table) {
  Session& session = current_session();
  const Table& added = session.report().add(std::move(table));
  // Rows kept in a file are read back by one thread.
  const int nWorker = added.aRow.spilled() ? 1 : listing_workers(session);
  write_listing(session.listing(), added, 100,
                listing_threads(added.aRow.size(), added.aColumn.size(), nWorker));
  session.listing().flush();
  session.check_listing();
  session.report().release_shown();
  return session.report().table_count() - 1;
}

// Adds the table to the report and the listing, or on a thread that holds its output to its
// hold; returns where a graph finds it.
HiddenRef deliver(Table table, host::HostObject* pHidden = nullptr) {
  if (tHold == nullptr) return HiddenRef{nullptr, deliver_now(std::move(table))};
  HeldItem& item = tHold->aItem.emplace_back();
  item.table = std::move(table);
  item.pHidden = pHidden;
  return HiddenRef{tHold, tHold->aItem.size() - 1};
}

int close_table(OutputArea& area, Args& args) {
  RpxObject* pObject = args.size() >= 1 && args[0].type == type::kHandle
                           ? area.find(reinterpret_cast<host::HostObject*>(args[0].value))
                           : nullptr;
  if (pObject == nullptr || pObject->kind() != Kind::kTable) {
    return area.fail(host::kRpxNullObject, "close: the handle is not an open table");
  }
  auto& handle = static_cast<TableHandle&>(*pObject);
  if (handle.pData != nullptr) handle.pData->pOpen = nullptr;
  const bool bHidden = handle.table.bHidden;
  const HiddenRef ref = deliver(std::move(handle.table), bHidden ? handle.handle() : nullptr);
  if (bHidden) area.keep_hidden(handle.handle(), ref);
  area.destroy(&handle, released_class());
  return 0;
}

int emit_row(OutputArea& area, DataObject& data) {
  if (data.pOpen == nullptr || data.pOpen->bRowsEnded) {
    return area.fail(host::kRpxBadState, "emit: data object " + data.zName + " has no open table");
  }
  TableRows& aRow = data.pOpen->table.aRow;
  for (const BoundColumn& bound : data.aColumn) {
    switch (bound.column.kind) {
      case CellKind::kInt: {
        int32_t value = 0;
        std::memcpy(&value, bound.pSlot, sizeof value);
        aRow.add_int(value);
        break;
      }
      case CellKind::kDouble: {
        double value = 0;
        std::memcpy(&value, bound.pSlot, sizeof value);
        aRow.add_double(value);
        break;
      }
      case CellKind::kChar:
        aRow.add_text(blank_trimmed(static_cast<const char*>(bound.pSlot),
                                    static_cast<size_t>(bound.column.width)));
        break;
    }
  }
  aRow.end_row();
  return 0;
}

// The matrix table (388): a packed lower triangle ("sa") with row and column names.
int matrix_table(OutputArea& area, Args& args) {
  const auto zPath = args.text(args.find(code::kGroupOrPath));
  if (!zPath) return area.fail(host::kRpxBadArguments, "matrix: no template path (339)");
  const TemplateLook* pLook = find_template(*zPath);
  if (pLook == nullptr) {
    return area.fail(host::kRpxUnknownTemplate, "matrix: no template has the path " + *zPath);
  }
  const auto nRow = Args::integer(args.find(code::kRows));
  const auto nCol = Args::integer(args.find(code::kColumns));
  const RpxAttribute* pValues = args.find(code::kMatrixValues);
  const RpxAttribute* pRowNames = args.find(code::kRowNames);
  const RpxAttribute* pColNames = args.find(code::kColumnNames);
  const auto rowWidth = Args::integer(args.find(code::kRowNameWidth));
  const auto rowStride = Args::integer(args.find(code::kRowNameStride));
  const auto colWidth = Args::integer(args.find(code::kColumnNameWidth));
  const auto colStride = Args::integer(args.find(code::kColumnNameStride));
  const auto zStorage = args.text(args.find(code::kStorage));
  if (!nRow || !nCol || *nRow < 0 || *nRow != *nCol || pRowNames == nullptr ||
      pColNames == nullptr || !rowWidth || !rowStride || !colWidth || !colStride ||
      *rowWidth > *rowStride || *colWidth > *colStride || *rowWidth < 0 || *colWidth < 0 ||
      !is_word(zStorage, "sa") || (*nRow > 0 && (pValues == nullptr || pValues->value == 0))) {
    return area.fail(host::kRpxBadArguments,
                     "matrix: a square packed (\"sa\") matrix with its names is needed");
  }
  const int n = *nRow;
  const auto* aValue = reinterpret_cast<const double*>(pValues != nullptr ? pValues->value : 0);
  const auto* zRowNames = reinterpret_cast<const char*>(pRowNames->value);
  const auto* zColNames = reinterpret_cast<const char*>(pColNames->value);
  Table table;
  table.zPath = pLook->zPath;
  table.zName = args.text(args.find(code::kName)).value_or("Matrix");
  table.zLabel = args.text(args.find(code::kLabel)).value_or("");
  if (!read_dynamics(args, 0, table.aDynamic)) {
    return area.fail(host::kRpxBadArguments, "matrix: a dynamic is incomplete");
  }
  table.bHidden = pLook->bHidden;
  table.aColumn.push_back({"RowName", "", "", CellKind::kChar, *rowWidth});
  table.aColumn.back().zLabel = " ";
  for (int j = 0; j < n; ++j) {
    Column column;
    column.zName = trim_blanks(zColNames + static_cast<ptrdiff_t>(j) * *colStride,
                               static_cast<size_t>(*colWidth));
    column.kind = CellKind::kDouble;
    table.aColumn.push_back(column);
  }
  for (int i = 0; i < n; ++i) {
    table.aRow.add_text(blank_trimmed(zRowNames + static_cast<ptrdiff_t>(i) * *rowStride,
                                      static_cast<size_t>(*rowWidth)));
    for (int j = 0; j < n; ++j) {
      table.aRow.add_double(aValue[host::zisub(i, j)]);
    }
    table.aRow.end_row();
  }
  deliver(std::move(table));
  return 0;
}

// The texts of the open output destinations device graphics see (tests set others).
std::vector<std::string>& template_texts() {
  static std::vector<std::string> aText = {"LISTING"};
  return aText;
}

// The open output destinations as device graphics see them: by default one template, the
// listing, drawn on the device of the graph format (SVG, or PNG with --graph-format png). The list
// is the calling thread's and lives as long as the thread: a BY group beside others reads its
// own while another thread makes theirs anew (ThreadSanitizer found one list shared).
int template_list(OutputArea& area, Args& args) {
  RpxAttribute* pOut = args.find(host::kAttrTemplateList);
  if (pOut == nullptr) {
    return area.fail(host::kRpxBadArguments, "template list: attribute 4964 must be given");
  }
  thread_local std::vector<host::OutputTemplateEntry> aEntry;
  thread_local host::OutputTemplateList list{};
  aEntry.clear();
  for (const std::string& zText : template_texts()) {
    host::OutputTemplateEntry e{};
    std::memset(e.aText, ' ', sizeof e.aText);
    e.nText = static_cast<int32_t>(std::min(zText.size(), sizeof e.aText));
    std::memcpy(e.aText, zText.data(), static_cast<size_t>(e.nText));
    std::memcpy(e.aDevice, current_session().settings().bGraphPng ? "PNG     " : "SVG     ", 8);
    e.nDevice = 3;
    std::memset(e.aStyle, ' ', sizeof e.aStyle);
    std::memcpy(e.aStyle, "Styles.Default", 14);
    e.nStyle = 14;
    e.pDevices = nullptr;  // device records belong to the step that made them
    aEntry.push_back(e);
  }
  list.count = static_cast<int32_t>(aEntry.size());
  list.aEntry = aEntry.data();
  pOut->type = type::kPointer;
  pOut->value = reinterpret_cast<uint64_t>(&list);
  return 0;
}

// Method 300: opens an output group named by 138 (its length in 289) and labelled by 296.
int open_group(OutputArea& area, Args& args) {
  RpxAttribute* pOut = args.find(code::kOutHandle);
  const auto zName = args.text(args.find(code::kName));
  if (pOut == nullptr || !zName) {
    return area.fail(host::kRpxBadArguments, "open group: an output handle and a name are needed");
  }
  auto* pGroup = area.make<GroupObject>(Kind::kGroup, &group_class().klass);
  const auto nName = Args::integer(args.find(code::kLength));
  pGroup->zName =
      trim_blanks(zName->data(),
                  nName && *nName >= 0 ? std::min(zName->size(), size_t(*nName)) : zName->size());
  const auto zLabel = args.text(args.find(code::kLabel)).value_or("");
  pGroup->zLabel = trim_blanks(zLabel.data(), zLabel.size());
  area.open_group() = pGroup;
  pOut->value = reinterpret_cast<uint64_t>(pGroup->handle());
  return 0;
}

// A file name part of a text: letters, digits, '-' and '_' kept, anything else '_'.
std::string file_part(const std::string& zText) {
  std::string z;
  for (const char c : zText) {
    const bool bKeep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    z += bKeep ? c : '_';
  }
  return z.substr(0, 120);
}

// Writes a drawn graph's file in the session's graph folder when there is no HTML page (its name
// numbered by the graphs of the report so far, with the graph's name, output group and BY line;
// the PNG bytes zPng under --graph-format png, which an empty zPng with zPngWhy could not draw),
// with its line in the listing under the BY line and note 580/23 in the log, then adds the graph
// to the report. 0, or the tolerated status with the reason in *pzWhy when the file could not be
// written.
int write_graph(Graph graph, const std::string& zByLine, std::string zPng,
                const std::string& zPngWhy, std::string* pzWhy) {
  Session& session = current_session();
  const SessionSettings& settings = session.settings();
  bool bWritten = true;
  if (settings.zHtmlPath.empty() && !settings.zGraphFolder.empty()) {
    const size_t nGraph = session.report().graph_count() + 1;
    const std::string zStem = fmt::format("{:03d}-{}-{}", nGraph, graph.zName, graph.zGroupName) +
                              (zByLine.empty() ? "" : "-" + zByLine);
    const std::string zFile = (std::filesystem::path(settings.zGraphFolder) /
                               (file_part(zStem) + (settings.bGraphPng ? ".png" : ".svg")))
                                  .lexically_normal()
                                  .string();
    std::error_code ec;
    std::filesystem::create_directories(settings.zGraphFolder, ec);
    std::string zBytes = settings.bGraphPng ? std::move(zPng) : graph.zSvg;
    std::string zError;
    if (ec) {
      zError =
          "the graph folder " + settings.zGraphFolder + " could not be made (" + ec.message() + ")";
    } else if (zBytes.empty()) {
      zError = zPngWhy;
    }
    bWritten = zError.empty() && replace_file(zFile, zBytes, &zError);
    if (!zByLine.empty()) session.listing() << zByLine << "\n\n";
    if (bWritten) {
      graph.zFile = zFile;
      session.listing() << "Graph \"" << graph.zTitle << "\": " << zFile << "\n\n";
      session.log_message(
          msg::device580::kSet, msg::device580::kGraphWritten,
          {host::MsgArg::text(graph.zTitle.c_str()), host::MsgArg::text(zFile.c_str())});
    } else {
      session.listing() << "Graph \"" << graph.zTitle << "\" could not be written to " << zFile
                        << "\n\n";
      *pzWhy = "the graph file " + zFile + " could not be written: " + zError;
    }
    session.listing().flush();
    session.check_listing();
  }
  session.report().add_graph(std::move(graph));
  return bWritten ? 0 : host::kRpxTolerated;
}

// Draws graph (its template path, name, label and output group set) from its hidden tables
// aTable under BY line zByLine and writes it (write_graph). 0, or the tolerated status with the
// reason in *pzWhy when it could not be drawn or written.
int draw_and_write(Graph graph, const std::vector<const Table*>& aTable, const std::string& zByLine,
                   std::string* pzWhy) {
  const SessionSettings& settings = current_session().settings();
  GraphDrawing drawing = draw_graph(graph.zPath, aTable, false, zByLine, pzWhy);
  if (drawing.zDocument.empty()) return host::kRpxTolerated;
  graph.zTitle = drawing.zTitle;
  graph.zCaption = drawing.zCaption;
  graph.x = std::move(drawing.x);
  graph.y = std::move(drawing.y);
  graph.zNote = drawing.zNote;
  graph.aLegend = drawing.aLegend;
  graph.zSvg = std::move(drawing.zDocument);
  std::string zPng;
  std::string zPngWhy;
  if (settings.zHtmlPath.empty() && !settings.zGraphFolder.empty() && settings.bGraphPng) {
    zPng = draw_graph(graph.zPath, aTable, true, zByLine, &zPngWhy).zDocument;
  }
  return write_graph(std::move(graph), zByLine, std::move(zPng), zPngWhy, pzWhy);
}

// Method 2826: draws a graph from its hidden tables (2829) with the graph template (339) and
// adds it to the report. Without an HTML page the graph is also written as a file (write_graph).
// A graph that cannot be drawn or written answers the tolerated status (the procedure notes it
// and goes on). On a thread that holds its output the graph is kept in its hold, over hidden
// tables of the same hold, and drawn at its release: the drawing library numbers the surfaces of
// its SVG documents across the process, so that graphs give the same bytes only when drawn in the
// same order.
int render_graph(OutputArea& area, Args& args) {
  const auto zPath = args.text(args.find(code::kGroupOrPath));
  if (!zPath) return area.fail(host::kRpxBadArguments, "render graph: no template path (339)");
  if (!is_graph_template(*zPath)) {
    return area.fail(host::kRpxUnknownTemplate,
                     "render graph: no graph template has the path " + *zPath);
  }
  const RpxAttribute* pTables = args.find(code::kGraphTables);
  if (pTables == nullptr || pTables->type != type::kHandleArray || pTables->extra == 0 ||
      pTables->extra > 16 || pTables->pText == nullptr) {
    return area.fail(host::kRpxBadArguments, "render graph: the hidden tables (2829) are missing");
  }
  Session& session = current_session();
  const MemoryUse use("the drawing of a graph");
  Graph graph;
  graph.zPath = *zPath;
  graph.zName = args.text(args.find(code::kName)).value_or("Graph");
  graph.zLabel = args.text(args.find(code::kLabel)).value_or("");
  if (const GroupObject* pGroup = area.open_group()) {
    graph.zGroupName = pGroup->zName;
    graph.zGroupLabel = pGroup->zLabel;
  }
  std::vector<const Table*> aTable;
  const auto* aHandle = static_cast<host::HostObject* const*>(pTables->pText);
  for (uint64_t i = 0; i < pTables->extra; ++i) {
    const auto ref = area.hidden(aHandle[i]);
    if (!ref) {
      return area.fail(host::kRpxNullObject, "render graph: handle " + std::to_string(i + 1) +
                                                 " is no closed hidden table");
    }
    if (ref->pHold != tHold) {
      return area.fail(host::kRpxNullObject, "render graph: hidden table " + std::to_string(i + 1) +
                                                 " belongs to another BY group's output");
    }
    const Table* pTable =
        tHold != nullptr ? &tHold->aItem[ref->iTable].table : session.report().table(ref->iTable);
    if (pTable == nullptr) {
      return area.fail(host::kRpxNullObject, "render graph: hidden table " + std::to_string(i + 1) +
                                                 " is no longer kept");
    }
    graph.aTable.push_back(ref->iTable);
    aTable.push_back(pTable);
  }
  if (tHold != nullptr) {
    HeldItem& item = tHold->aItem.emplace_back();
    item.bGraph = true;
    item.graph = std::move(graph);
    return 0;
  }
  std::string zWhy;
  if (draw_and_write(std::move(graph), aTable, by_line(session.report().current_by()), &zWhy) !=
      0) {
    return area.fail(host::kRpxTolerated, zWhy);
  }
  return 0;
}

// Method 164: adds the element (159, type 7 or 12) to a list, or under its key (138, a text) to
// an associative array; a key already there is refused.
int collection_add(OutputArea& area, CollectionObject& c, Args& args) {
  const RpxAttribute* pElement = args.find(code::kElement);
  if (pElement == nullptr ||
      (pElement->type != type::kPointer && pElement->type != type::kHandle)) {
    return area.fail(host::kRpxBadArguments, "add: no element (159, type 7 or 12)");
  }
  CollectionObject::Element element;
  element.value = pElement->value;
  if (c.bAssociative) {
    const auto zKey = args.text(args.find(code::kName));
    if (!zKey) return area.fail(host::kRpxBadArguments, "add: an associative array needs a key");
    for (const auto& e : c.aElement) {
      if (e.zKey == *zKey) {
        return area.fail(host::kRpxBadArguments, "add: the key " + *zKey + " is there already");
      }
    }
    element.zKey = *zKey;
  }
  c.aElement.push_back(std::move(element));
  return 0;
}

// Method 175: the element under a key (138) of an associative array or at a 1-based index (157)
// of a list, into the value of 159.
int collection_look_up(OutputArea& area, CollectionObject& c, Args& args) {
  RpxAttribute* pElement = args.find(code::kElement);
  if (pElement == nullptr) return area.fail(host::kRpxBadArguments, "look up: no element (159)");
  if (c.bAssociative) {
    const auto zKey = args.text(args.find(code::kName));
    for (const auto& e : c.aElement) {
      if (zKey && e.zKey == *zKey) {
        pElement->value = e.value;
        return 0;
      }
    }
    return area.fail(host::kRpxBadArguments,
                     "look up: no element has the key " + zKey.value_or("(none)"));
  }
  const auto index = Args::integer(args.find(code::kIndex));
  if (!index || *index < 1 || static_cast<size_t>(*index) > c.aElement.size()) {
    return area.fail(host::kRpxBadArguments, "look up: the index is not in the list");
  }
  pElement->value = c.aElement[static_cast<size_t>(*index) - 1].value;
  return 0;
}

// Method 4966: the graphs of each template (4967 records after the template list 4964), kept in
// the order handed over.
int hand_over(OutputArea& area, Args& args) {
  const RpxAttribute* pList = args.find(host::kAttrTemplateList);
  if (pList == nullptr || pList->value == 0) {
    return area.fail(host::kRpxBadArguments, "hand over: attribute 4964 must be given");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].code != host::kAttrGraphArrays) continue;
    const RpxAttribute& a = args[i];
    const auto* pEntry = static_cast<const host::OutputTemplateEntry*>(a.pText);
    if (a.type != type::kPointer || pEntry == nullptr || (a.extra > 0 && a.value == 0)) {
      return area.fail(host::kRpxBadArguments, "hand over: a graph array (4967) is incomplete");
    }
    HandOver h;
    h.zTemplate = trim_blanks(pEntry->aText, static_cast<size_t>(std::clamp(pEntry->nText, 0, 32)));
    const auto* aGraph = reinterpret_cast<const host::GraphDescriptor* const*>(a.value);
    for (uint64_t k = 0; k < a.extra; ++k) {
      const host::GraphDescriptor* p = aGraph[k];
      if (p == nullptr || p->kind != 8) {
        return area.fail(host::kRpxBadArguments, "hand over: a graph descriptor is not one");
      }
      h.aName.push_back(trim_blanks(p->aName, static_cast<size_t>(std::clamp(p->nName, 0, 64))));
    }
    area.aHandOver.push_back(std::move(h));
  }
  return 0;
}

int method_routine(host::HostObject* pHandle, void*, int32_t iValue, int nArg, void* pArgs,
                   host::HostMethodEntry*) {
  OutputArea* pArea = area();
  if (pArea == nullptr) return host::kRpxFailed;
  OutputArea& a = *pArea;
  const std::lock_guard lock(a.mutex());
  RpxObject* pSelf = pHandle == nullptr ? nullptr : a.find(pHandle);
  if (pSelf == nullptr) {
    return a.fail(host::kRpxNullObject,
                  "method " + std::to_string(iValue) + " was called on no live object");
  }
  Args args(a, nArg, pArgs);
  switch (iValue) {
    case method::kCreate:
      return create(a, *pSelf, args);
    case method::kStart:
      return 0;
    case method::kOpenTable:
      return open_table(a, args);
    case method::kCloseTable:
      return close_table(a, args);
    case method::kMatrix:
      return matrix_table(a, args);
    case host::kMethodTemplateList:
      return template_list(a, args);
    case host::kMethodHandOver:
      // The graphs reached the report as each segment was handed over (ggplrpx); the lists of
      // the templates are kept.
      return hand_over(a, args);
    case host::kMethodReleaseList:
      return 0;
    case method::kAdd:
    case method::kLookUp:
      if (pSelf->kind() != Kind::kCollection) {
        return a.fail(host::kRpxBadState,
                      "method " + std::to_string(iValue) + " needs a collection");
      }
      return iValue == method::kAdd
                 ? collection_add(a, static_cast<CollectionObject&>(*pSelf), args)
                 : collection_look_up(a, static_cast<CollectionObject&>(*pSelf), args);
    case method::kOpenGroup:
    case method::kRenderGraph:
      if (pSelf->kind() != Kind::kManager) {
        return a.fail(host::kRpxBadState,
                      "method " + std::to_string(iValue) + " needs the output manager");
      }
      return iValue == method::kOpenGroup ? open_group(a, args) : render_graph(a, args);
    default:
      break;
  }
  if (pSelf->kind() != Kind::kData) {
    return a.fail(host::kRpxBadState, "method " + std::to_string(iValue) + " needs a data object");
  }
  auto& data = static_cast<DataObject&>(*pSelf);
  switch (iValue) {
    case method::kAddColumn:
      return add_column(a, data, args);
    case method::kSetDynamic:
      if (!read_dynamics(args, 0, data.aDynamic)) {
        return a.fail(host::kRpxBadArguments, "set dynamic: a name or a value is unreadable");
      }
      return 0;
    case method::kEndDeclaration:
      data.bDeclared = true;
      return 0;
    case method::kEmitRow:
      return emit_row(a, data);
    case method::kEndRows:
      if (data.pOpen == nullptr) {
        return a.fail(host::kRpxBadState,
                      "end rows: data object " + data.zName + " has no open table");
      }
      data.pOpen->bRowsEnded = true;
      return 0;
    default:
      return a.fail(host::kRpxBadArguments, "unknown method " + std::to_string(iValue));
  }
}

int query_entry(host::HostObject* pHandle, void*, int codeAsked, int nArg, void* pArgs) {
  OutputArea* pArea = area();
  if (pArea == nullptr) return host::kRpxFailed;
  const std::lock_guard lock(pArea->mutex());
  RpxObject* pSelf = pHandle == nullptr ? nullptr : pArea->find(pHandle);
  if (pSelf == nullptr) return pArea->fail(host::kRpxNullObject, "query: no live object");
  if (codeAsked == host::kQueryCode && pSelf->kind() == Kind::kCollection) {
    // Attribute 158: the element count.
    Args args(*pArea, nArg, pArgs);
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].code != code::kCount) {
        return pArea->fail(host::kRpxBadArguments, "query: a collection answers only 158");
      }
      args[i].extra = static_cast<CollectionObject&>(*pSelf).aElement.size();
    }
    return 0;
  }
  if (codeAsked != host::kQueryCode || pSelf->kind() != Kind::kManager) {
    return pArea->fail(host::kRpxBadArguments, "query: only the manager answers queries");
  }
  Args args(*pArea, nArg, pArgs);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].code != code::kGraphicsMode) {
      return pArea->fail(host::kRpxBadArguments,
                         "query: attribute " + std::to_string(args[i].code) + " is not known");
    }
    int32_t mode = -1;
    switch (current_session().settings().graphics) {
      case GraphicsMode::kTemplate:
        mode = 1;
        break;
      case GraphicsMode::kDevice:
        mode = 0;
        break;
      case GraphicsMode::kOff:
        mode = -1;
        break;
    }
    args[i].extra = static_cast<uint32_t>(mode);
  }
  return 0;
}

int release_entry(host::HostObject* pHandle, void*, int codeAsked, int, void*) {
  OutputArea* pArea = area();
  if (pArea == nullptr) return host::kRpxFailed;
  const std::lock_guard lock(pArea->mutex());
  RpxObject* pSelf = pHandle == nullptr ? nullptr : pArea->find(pHandle);
  if (pSelf == nullptr) return pArea->fail(host::kRpxNullObject, "release: no live object");
  if (codeAsked != host::kReleaseCode) {
    return pArea->fail(host::kRpxBadArguments, "release: code " + std::to_string(codeAsked));
  }
  if (pSelf->kind() == Kind::kData) {
    auto& data = static_cast<DataObject&>(*pSelf);
    if (data.pOpen != nullptr) data.pOpen->pData = nullptr;
  } else if (pSelf->kind() == Kind::kTable) {
    auto& table = static_cast<TableHandle&>(*pSelf);
    if (table.pData != nullptr) table.pData->pOpen = nullptr;
  } else if (pSelf == pArea->open_group()) {
    pArea->open_group() = nullptr;
  }
  pArea->destroy(pSelf, released_class());
  return 0;
}

// Writes one document whole or not at all (a full disk leaves the old file, if any); false after
// an ERROR naming the file and the reason.
bool write_file(const std::string& zPath, const std::string& zText, const char* zWhat) {
  std::string zError;
  if (!replace_file(zPath, zText, &zError)) {
    current_session().log_line(std::string("ERROR: The ") + zWhat + " file " +
                               shown_text(zPath, kArgumentMax) + " could not be written (" +
                               shown_text(zError, kArgumentMax) +
                               "); its previous version, if any, is kept.");
    return false;
  }
  return true;
}

// Renders the report as one document and writes it; false after an ERROR. A document the system
// cannot give the memory for is not written (its previous version, if any, is kept) and the
// ERROR is the out-of-memory one, naming it and the bytes refused.
bool write_document(const std::string& zPath, std::string (*render)(const Report&),
                    const char* zKind, const char* zWhat) {
  Session& session = current_session();
  try {
    const MemoryUse use(zWhat);
    return write_file(zPath, render(session.report()), zKind);
  } catch (const std::bad_alloc&) {
    const MemoryRefusal refusal = refusal_of_bad_alloc(zWhat);
    const std::string zBytes = host::byte_count_text(refusal.nBytes);
    session.log_message(
        msg::run::kSet, msg::run::kOutMemorySystemCannot,
        {host::MsgArg::text(refusal.zWhat.c_str()), host::MsgArg::text(zBytes.c_str())});
    session.log_line(std::string("ERROR: The ") + zKind + " file " +
                     shown_text(zPath, kArgumentMax) +
                     " was not written; its previous version, if any, is kept.");
    return false;
  }
}

}  // namespace

void set_device_templates(std::vector<std::string> aText) {
  template_texts() = aText.empty() ? std::vector<std::string>{"LISTING"} : std::move(aText);
}

std::vector<HandOver> handed_over() {
  OutputArea* pArea = area();
  if (pArea == nullptr) return {};
  const std::lock_guard lock(pArea->mutex());
  return pArea->aHandOver;
}

host::HostObject* make_context() {
  OutputArea* pArea = area();
  if (pArea == nullptr) return nullptr;
  const std::lock_guard lock(pArea->mutex());
  return pArea->make<RpxObject>(Kind::kContext, &context_class().klass)->handle();
}

void* make_text(std::string zText) {
  OutputArea* pArea = area();
  if (pArea == nullptr) return nullptr;
  const std::lock_guard lock(pArea->mutex());
  return pArea->text(std::move(zText));
}

std::optional<std::string> failure_text(int status) {
  OutputArea* pArea = area();
  if (pArea == nullptr) return std::nullopt;
  const std::lock_guard lock(pArea->mutex());
  return pArea->failure(status);
}

OutputHold::OutputHold(std::vector<ByValue> aBy) : pState_(std::make_unique<HoldState>()) {
  pState_->zByLine = by_line(aBy);
  pState_->aBy = std::move(aBy);
}

OutputHold::~OutputHold() {
  if (tHold == pState_.get()) tHold = nullptr;
  if (OutputArea* pArea = area()) {
    const std::lock_guard lock(pArea->mutex());
    pArea->forget_hold(pState_.get());
  }
}

size_t OutputHold::pending() const {
  return pState_->aItem.size() - pState_->iNext;
}

size_t OutputHold::made() const {
  return pState_->aItem.size();
}

void hold_output(OutputHold* pHold) {
  tHold = pHold == nullptr ? nullptr : &state_of(*pHold);
}

void begin_release(OutputHold& hold) {
  HoldState& h = state_of(hold);
  if (h.bBegun) return;
  h.bBegun = true;
  if (h.aBy.empty()) return;
  Session& session = current_session();
  session.report().begin_by_group(h.aBy);
  session.begin_log_group(h.zByLine);
}

int release_next(OutputHold& hold) {
  HoldState& h = state_of(hold);
  Session& session = current_session();
  begin_release(hold);
  OutputArea* pArea = area();
  std::unique_lock<std::mutex> lock;
  if (pArea != nullptr) lock = std::unique_lock(pArea->mutex());
  if (h.iNext >= h.aItem.size()) return 1;
  HeldItem& item = h.aItem[h.iNext++];
  if (item.deliver) {
    // Another service's: it writes to the log and the report, not to the manager.
    const HeldDelivery deliver = std::move(item.deliver);
    item.deliver = nullptr;
    if (lock.owns_lock()) lock.unlock();
    return deliver();
  }
  if (!item.bGraph) {
    const bool bHidden = item.table.bHidden;
    const size_t iReport = deliver_now(std::move(item.table));
    item.table = Table{};
    item.iReport = iReport;
    // The handle names the table where the report keeps it, unless a new object has taken the
    // handle over.
    if (bHidden && pArea != nullptr) {
      const auto ref = pArea->hidden(item.pHidden);
      if (ref && ref->pHold == &h) pArea->keep_hidden(item.pHidden, HiddenRef{nullptr, iReport});
    }
    return 0;
  }
  // Its hidden tables came before it in the hold, and so are in the report now.
  std::vector<const Table*> aTable;
  for (size_t& iTable : item.graph.aTable) {
    iTable = h.aItem[iTable].iReport;
    aTable.push_back(session.report().table(iTable));
  }
  std::string zWhy;
  const MemoryUse use("the drawing of a graph");
  const int status = draw_and_write(std::move(item.graph), aTable, h.zByLine, &zWhy);
  if (status != 0 && pArea != nullptr) return pArea->fail(status, zWhy);
  return status;
}

int release_all(OutputHold& hold) {
  int nFailed = 0;
  for (;;) {
    const int status = release_next(hold);
    if (status == 1) return nFailed;
    if (status != 0) ++nFailed;
  }
}

bool hold_delivery(HeldDelivery deliver) {
  if (tHold == nullptr) return false;
  OutputArea* pArea = area();
  std::unique_lock<std::mutex> lock;
  if (pArea != nullptr) lock = std::unique_lock(pArea->mutex());
  tHold->aItem.emplace_back().deliver = std::move(deliver);
  return true;
}

StepResource* held_resource(const void* key,
                            const std::function<std::unique_ptr<StepResource>()>& make) {
  if (tHold == nullptr) return nullptr;
  std::unique_ptr<StepResource>& pResource = tHold->aResource[key];
  if (pResource == nullptr) pResource = make();
  return pResource.get();
}

bool write_documents() {
  Session& session = current_session();
  // A document written to the listing's own stream (--json /dev/stdout) follows the listing.
  session.listing().flush();
  bool bOk = true;
  if (!session.settings().zHtmlPath.empty()) {
    bOk =
        write_document(session.settings().zHtmlPath, &render_html, "HTML", "the HTML page") && bOk;
  }
  if (!session.settings().zJsonPath.empty()) {
    bOk = write_document(session.settings().zJsonPath, &render_json, "JSON", "the JSON document") &&
          bOk;
  }
  return bOk;
}

}  // namespace rt::output
