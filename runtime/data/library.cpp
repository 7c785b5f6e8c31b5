// The data library: data sets opened and created by the running step, their BY groups and the
// step's registry that closes them. Called by the parse engine and set-up (library.h) and by the
// data services (services_data.cpp).

#include "runtime/data/library.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "host/check.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/last_found.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/number_text.h"
#include "runtime/data/open_data_set.h"
#include "runtime/memory_account.h"
#include "runtime/session.h"
#include "runtime/step.h"
#include "runtime/utility/sort_services.h"

namespace rt::data {

namespace {

// The key under which the registry hangs on the step.
const char kStepKey = 0;

// The threads that format a large output's blocks of rows at once (TableWriter::write_behind):
// CPUCOUNT but one, for the step's own thread that makes the rows, at most 4 (past them the step
// makes the rows more slowly than they format them); at least one.
int formatter_threads() {
  return std::max(current_session().work_threads(5, true) - 1, 1);
}

// The folder of a libref, or an error text.
bool library_folder(std::string_view zLibref, DataSetName& name, std::string& zFolder,
                    std::string& zError) {
  Session& session = current_session();
  name.zLibref = zLibref.empty() ? std::string("USER") : host::upper(zLibref);
  if (!host::is_plain_name(name.zLibref)) {
    zError = "\"" + std::string(zLibref) +
             "\" is not a library name (a letter or \"_\", then letters, digits and \"_\", at "
             "most 32)";
    return false;
  }
  const auto& aLibrary = session.settings().aLibrary;
  if (auto it = aLibrary.find(name.zLibref); it != aLibrary.end()) {
    zFolder = it->second;
  } else if (name.zLibref == "WORK") {
    try {
      zFolder = session.work_folder();
    } catch (const std::runtime_error& e) {
      zError = e.what();
      return false;
    }
  } else if (name.zLibref == "USER") {
    zFolder = session.settings().zUserLibrary;
  } else {
    zError = "the library " + name.zLibref + " is not assigned (LIBNAME or --lib)";
    return false;
  }
  return true;
}

bool resolve(std::string_view zLibref, std::string_view zMember, OpenDataSet& set,
             std::string& zError) {
  std::string zFolder;
  if (!library_folder(zLibref, set.name, zFolder, zError)) return false;
  if (!host::is_plain_name(zMember)) {
    zError = "\"" + std::string(zMember) +
             "\" is not a data set name (a letter or \"_\", then letters, digits and \"_\", at "
             "most 32)";
    return false;
  }
  set.name.zMember = host::upper(zMember);
  const std::filesystem::path folder(zFolder);
  set.zCsvPath = (folder / (host::lower(zMember) + ".csv")).string();
  set.zMetaPath = (folder / (host::lower(zMember) + ".meta.json")).string();
  return true;
}

// Missing values sort before every number: "._", ".", ".A" .. ".Z".
int missing_rank(double value) {
  const char letter = missing_letter(value);
  if (letter == '_') return 0;
  if (letter == '.') return 1;
  return 2 + (letter - 'A');
}

// -1, 0 or 1: value a against value b of one variable in its ascending order (a number, or the
// text of a character variable).
int compare_cells(const Variable& var, double x, std::string_view a, double y, std::string_view b) {
  if (var.bCharacter) return compare_padded(a, b);
  const bool bMissX = std::isnan(x);
  const bool bMissY = std::isnan(y);
  if (bMissX || bMissY) {
    if (bMissX && bMissY) {
      const int rx = missing_rank(x);
      const int ry = missing_rank(y);
      return (rx > ry) - (rx < ry);
    }
    return bMissX ? -1 : 1;
  }
  return (x > y) - (x < y);
}

// An informat as written ("COMMA10.2", "$4.", "BEST.", "8.2") cut as the host's variable record
// keeps it: the name, the width and the decimals (0 when absent), so that xvputd puts the same
// text back together. A text that does not end in "w.d" stays whole as the name.
struct InformatParts {
  std::string_view zName;
  int width = 0;
  int decimals = 0;
};
InformatParts informat_parts(std::string_view zText) {
  const auto all_digits = [](std::string_view z) {
    return z.size() <= 4 &&
           std::all_of(z.begin(), z.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t iPoint = zText.rfind('.');
  if (iPoint == std::string_view::npos || !all_digits(zText.substr(iPoint + 1))) return {zText};
  size_t iWidth = iPoint;
  while (iWidth > 0 && zText[iWidth - 1] >= '0' && zText[iWidth - 1] <= '9') --iWidth;
  const std::string_view zWidth = zText.substr(iWidth, iPoint - iWidth);
  if (!all_digits(zWidth)) return {zText};
  InformatParts parts{zText.substr(0, iWidth)};
  for (const char c : zWidth) parts.width = parts.width * 10 + (c - '0');
  for (const char c : zText.substr(iPoint + 1)) parts.decimals = parts.decimals * 10 + (c - '0');
  return parts;
}

void fill_record(host::HostVariableRecord& record, const Variable& var, int varNumber) {
  record = host::HostVariableRecord{};
  record.varNumber = varNumber;
  record.length = var.nLength;
  record.storageLength = var.nLength;
  record.nameLength = static_cast<int16_t>(var.zName.size());
  record.zName = var.zName.c_str();
  record.labelLength = static_cast<int16_t>(std::min<size_t>(var.zLabel.size(), 256));
  record.zLabel = var.zLabel.c_str();
  record.type = var.bCharacter ? host::kTypeCharacter : host::kTypeNumeric;
  if (var.format) {
    record.zFormatName = var.format->name();
    record.formatNameLength = static_cast<int16_t>(std::strlen(var.format->name()));
    record.formatWidth = static_cast<int16_t>(var.format->width);
    record.formatDecimals = static_cast<int16_t>(var.format->decimals);
  }
  if (!var.zInformat.empty()) {
    const InformatParts parts = informat_parts(var.zInformat);
    record.zInformatName = parts.zName.data();
    record.informatNameLength = static_cast<int16_t>(parts.zName.size());
    record.informatWidth = static_cast<int16_t>(parts.width);
    record.informatDecimals = static_cast<int16_t>(parts.decimals);
  }
}

int read_routine(host::DataRequest* pRequest);
int append_routine(host::DataRequest* pRequest);
const host::DataRoutineObject kReader{&read_routine};
const host::DataRoutineObject kWriter{&append_routine};

// The reader of a data set handle: the next observation of the current BY group in the
// request's record (null at the end), status 0. A held row is not copied out: its values are
// taken where they are held when asked for.
int read_routine(host::DataRequest* pRequest) {
  OpenDataSet* pSet = pRequest == nullptr ? nullptr : find_data_set(pRequest->dataSet);
  if (pSet == nullptr || pSet->bOutput) return 1;
  if (!make_groups(*pSet) || pSet->by.iGroup < 0) return 1;
  const auto iGroup = static_cast<size_t>(pSet->by.iGroup);
  if (iGroup + 1 < pSet->by.aGroupStart.size() && pSet->iNext < pSet->by.aGroupStart[iGroup + 1]) {
    const bool bHeld = pSet->iNext < pSet->rows().held_rows();
    if (!bHeld && input_row(*pSet, pSet->iNext) == nullptr) {
      pSet->iCurrent = -1;
      pRequest->pRecord = nullptr;
      return 1;
    }
    pSet->iCurrent = pSet->iNext++;
    pRequest->pRecord = &pSet->iCurrent;
  } else {
    pSet->iCurrent = -1;
    pRequest->pRecord = nullptr;
  }
  return 0;
}

// The put descriptor whose row the calling thread moved last (xyvput), by its handle: a
// descriptor ended since names nothing.
thread_local host::Handle tRowMoved = 0;

// The put descriptor whose pending row an append of output `set` on the calling thread writes;
// null before xvputi.
Descriptor* row_descriptor(OpenDataSet& set) {
  Descriptor* pMoved = tRowMoved != 0 ? find_descriptor(tRowMoved) : nullptr;
  return pMoved != nullptr && pMoved->pSet == &set ? pMoved : set.pPut;
}

int append_routine(host::DataRequest* pRequest) {
  OpenDataSet* pSet = pRequest == nullptr ? nullptr : find_data_set(pRequest->dataSet);
  if (pSet == nullptr || !pSet->bOutput) return 1;
  // A row held apart leaves the data set's record alone: other threads append to the output.
  const Descriptor* pPut = row_descriptor(*pSet);
  const bool bApart = pPut != nullptr && pPut->pHold != nullptr;
  const int status = append_row(*pSet);
  if (!bApart) pSet->record.status = status;
  return status;
}

}  // namespace

// The step's data sets and descriptors. Several threads may open, find and end them at once (a
// BY group's work on a thread of its own reads through descriptors of its own while the step's
// thread reads on); a data set or descriptor itself is used by one thread at a time. The maps
// are kept under a lock, and each thread keeps the last handle of each kind it found, void once
// one of its kind is removed.
class StepData : public StepResource {
 public:
  StepData() = default;
  ~StepData() override {
    for (auto& pSet : aSet_) {
      if (pSet->pWriter) pSet->pWriter->discard();
    }
  }

  OpenDataSet& add_set() {
    auto pSet = std::make_unique<OpenDataSet>();
    OpenDataSet& set = *pSet;
    set.record.pHost = &set;
    set.record.pReader = &kReader;
    set.record.pWriter = &kWriter;
    const std::lock_guard lock(mutex_);
    aSet_.push_back(std::move(pSet));
    aSetByHandle_[set.handle()] = &set;
    return set;
  }
  // The data sets, in the order opened; their list is the step's thread's to change (opens).
  const std::vector<std::unique_ptr<OpenDataSet>>& sets() const { return aSet_; }
  void remove_last_set() {
    const std::lock_guard lock(mutex_);
    lastSet_.removed();
    aSetByHandle_.erase(aSet_.back()->handle());
    aSet_.pop_back();
  }
  // Removes a data set that is not the last opened (a view that ended); false when none has the
  // handle.
  bool remove_set(host::Handle handle) {
    std::unique_ptr<OpenDataSet> pGone;  // freed after the lock is let go
    const std::lock_guard lock(mutex_);
    if (aSetByHandle_.erase(handle) == 0) return false;
    lastSet_.removed();
    auto it = std::find_if(aSet_.begin(), aSet_.end(),
                           [&](const auto& pSet) { return pSet->handle() == handle; });
    pGone = std::move(*it);
    aSet_.erase(it);
    return true;
  }
  Descriptor& add_descriptor() {
    auto pDescriptor = std::make_unique<Descriptor>();
    Descriptor& descriptor = *pDescriptor;
    descriptor.record.pHost = &descriptor;
    const std::lock_guard lock(mutex_);
    aDescriptor_.push_back(std::move(pDescriptor));
    aDescriptorByHandle_[reinterpret_cast<host::Handle>(&descriptor.record)] = &descriptor;
    return descriptor;
  }
  void remove_descriptor(host::Handle handle) {
    const std::lock_guard lock(mutex_);
    auto it = aDescriptorByHandle_.find(handle);
    if (it == aDescriptorByHandle_.end()) return;
    const Descriptor* pDescriptor = it->second;
    aDescriptorByHandle_.erase(it);
    lastDescriptor_.removed();
    std::erase_if(aDescriptor_,
                  [&](const std::unique_ptr<Descriptor>& p) { return p.get() == pDescriptor; });
  }
  OpenDataSet* set(host::Handle handle) const { return find(lastSet_, aSetByHandle_, handle); }
  Descriptor* descriptor(host::Handle handle) const {
    return find(lastDescriptor_, aDescriptorByHandle_, handle);
  }

  // Outputs replace their old data sets in the order they were created; the last one written
  // becomes the session's last data set. After a successful step an output is written whole.
  // After a failed step, or when the module abandoned the output, what was written stands: an
  // output with observations replaces the old data set and is reported incomplete (WARNING); one
  // without leaves the old data set exactly as it was (a NOTE when there is one). Observations
  // that could not all reach the file (a full disk) are never put in place.
  void finish(bool bSucceeded) override {
    for (auto& pSet : aSet_) {
      if (!pSet->bOutput) continue;
      const std::string zName = pSet->name.text();
      const bool bDefined = pSet->pPut != nullptr && pSet->pPut->bEnded;
      if (!bDefined) {
        if (pSet->pWriter) pSet->pWriter->discard();
        continue;
      }
      if (pSet->aOutVar.empty()) {
        // A data set without variables could not be read back: the old one stays.
        current_session().log_message(msg::data::kSet, msg::data::kDataSetNotWrittenHas,
                                      {host::MsgArg::text(zName.c_str())});
        continue;
      }
      if (pSet->bWriteFailed) {
        if (pSet->pWriter) pSet->pWriter->discard();
        if (bSucceeded) {
          // The module went on as if the rows were written: the step fails here.
          fail_step(
              msg::data::kDataSetNotWrittenPrevious,
              {host::MsgArg::text(zName.c_str()), host::MsgArg::text(pSet->zWriteError.c_str())});
        } else {
          current_session().log_message(msg::data::kSet, msg::data::kDataSetNotWrittenBecause,
                                        {host::MsgArg::text(zName.c_str())});
        }
        continue;
      }
      const bool bComplete = bSucceeded && !pSet->bAbandoned;
      const int64_t nRow = pSet->pWriter ? pSet->pWriter->rows() : 0;
      if (!bComplete && nRow == 0) {
        if (pSet->pWriter) pSet->pWriter->discard();
        std::error_code ec;
        if (std::filesystem::exists(pSet->zCsvPath, ec)) {
          current_session().log_message(msg::data::kSet, msg::data::kDataSetNotReplacedBecause,
                                        {host::MsgArg::text(zName.c_str())});
        }
        continue;
      }
      std::string zError = pSet->zWriteError;
      if (!pSet->pWriter) open_writer(*pSet, zError);
      if (!pSet->pWriter || !pSet->pWriter->commit(zError)) {
        if (pSet->pWriter) pSet->pWriter->discard();
        fail_step(msg::data::kDataSetNotWrittenPrevious,
                  {host::MsgArg::text(zName.c_str()), host::MsgArg::text(zError.c_str())});
        continue;
      }
      const auto aCounts = {host::MsgArg::text(zName.c_str()), host::MsgArg::integer(nRow),
                            host::MsgArg::integer(static_cast<int64_t>(pSet->aOutVar.size()))};
      current_session().log_message(
          msg::data::kSet,
          bComplete ? msg::data::kDataSetHasObservations : msg::data::kDataSetIncompleteHas,
          aCounts);
      current_session().set_macro("SYSLAST", zName);
    }
    for (auto& pSet : aSet_) pSet->pWriter.reset();
    // Rows still held apart are forgotten, their memory given back while the account stands.
    for (auto& pDescriptor : aDescriptor_) pDescriptor->pHold.reset();
  }

  static bool open_writer(OpenDataSet& set, std::string& zError) {
    auto pWriter = std::make_unique<TableWriter>();
    if (!pWriter->open(set.zCsvPath, set.zMetaPath, set.aOutVar, set.options.zLabel,
                       set.options.zType, zError)) {
      return false;
    }
    // Blocks of rows are written on a thread of the writer's own, unless THREADS=0 says that
    // the run takes no thread besides its own; a block shorter than the module's full ones
    // (2,048 rows) is a merge's last, which the module waits for at once, and is written here.
    const auto zThreads = current_session().option("THREADS");
    pWriter->write_behind(!zThreads || *zThreads != "0", TableWriter::kBehindFromCells, 2048,
                          formatter_threads());
    pWriter->set_memory(step_memory());
    pWriter->set_part(set.zPart);
    set.pWriter = std::move(pWriter);
    return true;
  }

 private:
  // What a handle names in one of the maps: a thread's last lookup there, else the map's entry.
  template <typename T>
  T* find(const LastFound<host::Handle, T>& last, const std::map<host::Handle, T*>& aByHandle,
          host::Handle handle) const {
    if (handle == 0) return nullptr;
    return last.find(handle, mutex_, [&](host::Handle key) -> T* {
      auto it = aByHandle.find(key);
      return it == aByHandle.end() ? nullptr : it->second;
    });
  }

  mutable std::mutex mutex_;  // guards the lists and maps below
  std::vector<std::unique_ptr<OpenDataSet>> aSet_;
  std::vector<std::unique_ptr<Descriptor>> aDescriptor_;
  std::map<host::Handle, OpenDataSet*> aSetByHandle_;
  std::map<host::Handle, Descriptor*> aDescriptorByHandle_;
  // Each thread's last data set and descriptor found, void once one of its kind is removed.
  LastFound<host::Handle, OpenDataSet> lastSet_;
  LastFound<host::Handle, Descriptor> lastDescriptor_;
};

StepData& step_data() {
  StepContext* pStep = current_session().step();
  VU_CHECK(pStep != nullptr, "the data library needs a running step");
  if (StepResource* pResource = pStep->resource(&kStepKey)) {
    return static_cast<StepData&>(*pResource);
  }
  auto pData = std::make_unique<StepData>();
  StepData& data = *pData;
  pStep->attach(&kStepKey, std::move(pData));
  return data;
}

OpenDataSet* find_data_set(host::Handle handle) {
  if (handle == 0 || current_session().step() == nullptr) return nullptr;
  return step_data().set(handle);
}

Descriptor* find_descriptor(host::Handle handle) {
  if (handle == 0 || current_session().step() == nullptr) return nullptr;
  return step_data().descriptor(handle);
}

Descriptor& new_descriptor(OpenDataSet& set, bool bPut) {
  Descriptor& descriptor = step_data().add_descriptor();
  descriptor.pSet = &set;
  descriptor.bPut = bPut;
  return descriptor;
}

void end_descriptor(host::Handle handle) {
  if (handle == 0 || current_session().step() == nullptr) return;
  step_data().remove_descriptor(handle);
}

OpenDataSet* make_view(OpenDataSet& source) {
  const ByState& by = source.by;
  const auto nGroup = static_cast<int64_t>(by.aGroupStart.size()) - 1;
  const InputTable& table = source.table;
  if (source.bOutput || source.pViewOf != nullptr || !by.bGroupsMade || by.bFailed ||
      by.iGroup < 0 || by.iGroup >= nGroup || table.held_rows() != table.nObs) {
    return nullptr;
  }
  // The first blanks of each character variable are made now, on this thread: the view's reads
  // then only look them up, as the input's own reads do.
  std::string zError;
  for (int iVar = 0; iVar < static_cast<int>(table.aVar.size()); ++iVar) {
    uint32_t nBlanks = 0;
    if (table.aVar[static_cast<size_t>(iVar)].bCharacter &&
        !source.table.first_blanks(iVar, " ", nBlanks, zError)) {
      return nullptr;
    }
  }
  OpenDataSet& view = step_data().add_set();
  view.pViewOf = &source;
  view.name = source.name;
  view.zCsvPath = source.zCsvPath;
  view.zMetaPath = source.zMetaPath;
  const auto iGroup = static_cast<size_t>(by.iGroup);
  const size_t nBy = by.aVar.size();
  ByState& mine = view.by;
  mine.aVar = by.aVar;
  mine.aDescending = by.aDescending;
  mine.bNotSorted = by.bNotSorted;
  mine.bGroupsMade = true;
  mine.aGroupStart = {by.aGroupStart[iGroup], by.aGroupStart[iGroup + 1]};
  mine.aKeyNumber.assign(by.aKeyNumber.begin() + static_cast<ptrdiff_t>(iGroup * nBy),
                         by.aKeyNumber.begin() + static_cast<ptrdiff_t>((iGroup + 1) * nBy));
  mine.aKeyText.assign(by.aKeyText.begin() + static_cast<ptrdiff_t>(iGroup * nBy),
                       by.aKeyText.begin() + static_cast<ptrdiff_t>((iGroup + 1) * nBy));
  // Its one group never begins in the report and the log: the input's group does, on the step's
  // thread.
  mine.iShown = 0;
  view.iNext = mine.aGroupStart[0];
  view.iAcross = mine.aGroupStart[0];
  for (size_t i = 0; i < table.aVar.size(); ++i) {
    view.aRecord.push_back(std::make_unique<host::HostVariableRecord>());
    fill_record(*view.aRecord.back(), table.aVar[i], static_cast<int>(i) + 1);
  }
  view.record.flags = host::kDataSetByGroups;
  ++source.nViews;
  return &view;
}

bool end_view(host::Handle view) {
  OpenDataSet* pView = find_data_set(view);
  if (pView == nullptr || pView->pViewOf == nullptr) return false;
  --pView->pViewOf->nViews;
  return step_data().remove_set(view);
}

void fail_step(int number, std::initializer_list<host::MsgArg> args) {
  Session& session = current_session();
  session.log_message(msg::data::kSet, number, args);
  if (StepContext* pStep = session.step()) pStep->fail(host::kStatusFailed);
}

namespace {

void fail_read(OpenDataSet& set, const std::string& zError) {
  set.bReadFailed = true;
  set.status = host::kStatusFailed;
  if (set.bReadFailureLogged) return;
  set.bReadFailureLogged = true;
  const std::string zText = "Data set " + set.name.text() + " cannot be read: " + zError + ".";
  fail_step(msg::data::kMessage, {host::MsgArg::text(zText.c_str())});
}

}  // namespace

const Row* input_row(OpenDataSet& set, int64_t iObs) {
  if (set.pViewOf != nullptr) {
    // A view's rows are all held: its row is made in its own storage, never in the slots of the
    // input it views, which the step's thread reads on.
    set.pViewOf->table.copy_held_row(iObs, set.viewRow);
    return &set.viewRow;
  }
  std::string zError;
  const Row* pRow = set.rows().row(iObs, zError);
  if (pRow == nullptr) fail_read(set, zError);
  return pRow;
}

uint32_t first_blanks(OpenDataSet& set, int iVar, std::string_view zText) {
  std::string zError;
  uint32_t nBlanks = 0;
  if (!set.rows().first_blanks(iVar, zText, nBlanks, zError)) fail_read(set, zError);
  return nBlanks;
}

// Writes the ERROR of an observation out of BY order (row, the order decided by BY variable
// kDecided) and marks the step's data as failed: a fault of the data, not of the host, so the
// procedure ends the step with return code 112. A missing value sorts before every value here,
// where R and pandas sort it last: when the observation out of order has a missing value of an
// ascending BY variable, the message says so and how to sort for it.
void report_unsorted(const OpenDataSet& set, const Row& row, size_t kDecided) {
  const ByState& by = set.by;
  const InputTable& table = set.rows();
  std::string zVars;
  for (size_t k = 0; k < by.aVar.size(); ++k) {
    if (k > 0) zVars += ' ';
    if (by.aDescending[k]) zVars += "DESCENDING ";
    zVars += table.aVar[static_cast<size_t>(by.aVar[k])].zName;
  }
  const auto iDecided = static_cast<size_t>(by.aVar[kDecided]);
  const Variable& decided = table.aVar[iDecided];
  const bool bMissingFirst =
      !by.aDescending[kDecided] &&
      (decided.bCharacter
           ? std::string_view(row.aText[iDecided]).find_first_not_of(' ') == std::string_view::npos
           : std::isnan(row.aNumber[iDecided]));
  Session& session = current_session();
  const std::string zSet = set.name.text();
  const auto aSet = host::MsgArg::text(zSet.c_str());
  const auto aVars = host::MsgArg::text(zVars.c_str());
  const auto aAfter = host::MsgArg::integer(row.iObs + 1);
  const auto aBefore = host::MsgArg::integer(row.iObs);
  if (bMissingFirst) {
    session.log_message(msg::data::kSet, msg::data::kDataSetNotSortedMissing,
                        {aSet, aVars, aAfter, aBefore, host::MsgArg::text(decided.zName.c_str())});
  } else {
    session.log_message(msg::data::kSet, msg::data::kDataSetNotSortedVariables,
                        {aSet, aVars, aAfter, aBefore});
  }
  if (StepContext* pStep = session.step()) pStep->fail_data();
}

// One pass over the BY variables' cells: a group begins where an observation's BY values differ
// from its group's first ones (equal values are equal to the previous observation's too).
bool make_groups(OpenDataSet& set) {
  ByState& by = set.by;
  if (by.bFailed) return false;
  if (by.bGroupsMade) return true;
  InputTable& table = set.rows();
  by.aGroupStart.clear();
  by.aKeyNumber.clear();
  by.aKeyText.clear();
  // Without BY variables the data set is one group, also when it has no observation (the
  // reading pass then says so); with them an empty data set has no group.
  if (by.aVar.empty()) {
    by.aGroupStart = {0, table.nObs};
    by.bGroupsMade = true;
    return true;
  }
  const size_t nBy = by.aVar.size();
  bool bSorted = true;
  std::string zError;
  const auto visit = [&](const Row& row) {
    if (row.iObs > 0) {
      const size_t iKey = by.aKeyNumber.size() - nBy;
      int order = 0;
      size_t kDecided = 0;  // the BY variable whose values put the two observations in order
      for (size_t k = 0; k < nBy && order == 0; ++k) {
        const auto iVar = static_cast<size_t>(by.aVar[k]);
        order = compare_cells(table.aVar[iVar], by.aKeyNumber[iKey + k], by.aKeyText[iKey + k],
                              row.aNumber[iVar], row.aText[iVar]);
        if (by.aDescending[k]) order = -order;
        kDecided = k;
      }
      if (order == 0) return true;
      if (order > 0 && !by.bNotSorted) {
        bSorted = false;
        report_unsorted(set, row, kDecided);
        return false;
      }
    }
    by.aGroupStart.push_back(row.iObs);
    for (size_t k = 0; k < nBy; ++k) {
      const auto iVar = static_cast<size_t>(by.aVar[k]);
      by.aKeyNumber.push_back(table.aVar[iVar].bCharacter ? 0.0 : row.aNumber[iVar]);
      by.aKeyText.push_back(table.aVar[iVar].bCharacter ? row.aText[iVar] : std::string());
    }
    table.add_anchor(row.iObs, row.offset);
    return true;
  };
  if (!table.scan(by.aVar, visit, zError)) {
    by.bFailed = true;
    fail_read(set, zError);
    return false;
  }
  if (!bSorted) {
    by.bFailed = true;
    set.status = host::kStatusFailed;
    return false;
  }
  by.aGroupStart.push_back(table.nObs);
  by.bGroupsMade = true;
  return true;
}

Descriptor::TextSource text_source(std::string_view zName, const OpenDataSet* prefer) {
  Descriptor::TextSource best;
  for (const auto& pSet : step_data().sets()) {
    if (pSet->bOutput) continue;
    const std::vector<Variable>& aVar = pSet->rows().aVar;
    for (size_t k = 0; k < aVar.size(); ++k) {
      if (!aVar[k].bCharacter || !host::equal_names(aVar[k].zName, zName)) continue;
      if (best.pSet == nullptr || pSet.get() == prefer) best = {pSet.get(), static_cast<int>(k)};
      break;
    }
  }
  return best;
}

void row_moved(const Descriptor& put) {
  tRowMoved = reinterpret_cast<host::Handle>(&put.record);
}

int append_row(OpenDataSet& set) {
  Descriptor* pPut = row_descriptor(set);
  // the variables are not defined yet
  if (pPut == nullptr || !pPut->bEnded || !set.pPut->bEnded) return 3;
  Descriptor& put = *pPut;
  put.aRowView.assign(put.aRowText.begin(), put.aRowText.end());
  if (put.pHold) {
    // A refusal is the hold's to report (xyvphld); the rows after it are forgotten with it.
    put.pHold->append_row(put.aRowNumber, put.aRowView, put.aRowBlanks);
    return 0;
  }
  if (set.bWriteFailed) return 2;
  std::string zError;
  if (!set.pWriter && !StepData::open_writer(set, zError)) {
    set.bWriteFailed = true;
    set.zWriteError = zError;
    set.status = host::kStatusFailed;
    return 2;
  }
  if (!set.pWriter->append_row(put.aRowNumber, put.aRowView, zError, put.aRowBlanks)) {
    set.bWriteFailed = true;
    set.zWriteError = zError;
    set.status = host::kStatusFailed;
    return 2;
  }
  return 0;
}

namespace {

// The memory budget of the SORTSIZE system option in bytes (the sort's default when it is not
// set or not a memory size: the sort warns of that), at most the step's account's total.
int64_t memory_budget() {
  const auto zBudget = current_session().option("SORTSIZE");
  const auto nBudget = zBudget ? utility::parse_memory_size(*zBudget) : std::nullopt;
  // Under a memory limit the step's account opened with less (runtime/base/memory_limit.h).
  const MemoryAccount* pAccount = step_memory();
  const int64_t nOption = nBudget.value_or(utility::kDefaultSortBudget);
  return pAccount != nullptr ? std::min(nOption, pAccount->total()) : nOption;
}

// The threads the scan of a large input checks its rows on: CPUCOUNT, at most 8, when THREADS=1;
// else one (InputTable::set_scan_threads).
int scan_threads() {
  return current_session().work_threads(8);
}

// The memory of a writer's kept number texts at most: a quarter of the SORTSIZE budget (each part
// reserved from the step's memory account as it is made).
int64_t kept_text_budget() {
  return memory_budget() / 4;
}

}  // namespace

int append_rows(Descriptor& put, int64_t nRows, std::span<const TableWriter::BlockColumn> aColumn) {
  OpenDataSet& set = *put.pSet;
  if (!put.bEnded || set.pPut == nullptr || !set.pPut->bEnded) return 3;
  if (put.pHold) {
    // Kept texts only save the writer work: the hold formats every number.
    put.bKeptTextsNew = false;
    put.pHold->append_rows(nRows, aColumn);
    return 0;
  }
  if (set.bWriteFailed) return 2;
  std::string zError;
  bool bDone = set.pWriter || StepData::open_writer(set, zError);
  if (bDone && put.bKeptTextsNew) {
    set.pWriter->keep_texts(put.keptTexts, kept_text_budget());
    put.bKeptTextsNew = false;
  }
  bDone = bDone && set.pWriter->append_rows(nRows, aColumn, zError);
  if (!bDone) {
    set.bWriteFailed = true;
    set.zWriteError = zError;
    set.status = host::kStatusFailed;
    set.record.status = 2;
    return 2;
  }
  set.record.status = 0;
  return 0;
}

namespace {

// Hands rows held apart to the output's writer (opened when it is not yet): 0, or 2 when they
// cannot be written (the output then failed as append_rows fails it).
int hold_rows_to_writer(OpenDataSet& set, const RowHold::Rows& rows) {
  if (set.bWriteFailed) return 2;
  std::string zError;
  if ((set.pWriter || StepData::open_writer(set, zError)) &&
      set.pWriter->take_rows(rows.zBytes, rows.nRows, zError)) {
    return 0;
  }
  set.bWriteFailed = true;
  set.zWriteError = zError;
  set.status = host::kStatusFailed;
  set.record.status = 2;
  return 2;
}

}  // namespace

int hold_back(OpenDataSet& set, int mode) {
  if (mode < -1 || mode > 4) return 3;
  if (set.bWriteFailed) return 2;
  std::string zError;
  if (mode == 1) {
    if (set.pPut == nullptr || !set.pPut->bEnded) return 3;
    if ((set.pWriter || StepData::open_writer(set, zError)) && set.pWriter->hold_back(zError)) {
      return 0;
    }
  } else if (!set.pWriter) {
    return 0;
  } else if (mode == -1 || mode == 2 || mode == 4) {
    if (mode == -1) set.pWriter->forget_held_back();
    if (mode == 2) set.pWriter->mark_held_back();
    return mode == 4 && set.pWriter->held_back_refused() ? 5 : 0;
  } else {
    switch (set.pWriter->release_held_back(zError, mode == 3)) {
      case TableWriter::HoldEnd::kWritten:
        return 0;
      case TableWriter::HoldEnd::kRefused:
        return 5;
      case TableWriter::HoldEnd::kFailed:
        break;
    }
  }
  set.bWriteFailed = true;
  set.zWriteError = zError;
  set.status = host::kStatusFailed;
  set.record.status = 2;
  return 2;
}

int hold_apart(Descriptor& put, int mode) {
  if (mode < -1 || mode > 4 || !put.bPut || !put.bEnded) return 3;
  OpenDataSet& set = *put.pSet;
  if (mode == 1) {
    if (!put.pHold) put.pHold = std::make_unique<RowHold>(set.aOutVar, step_memory());
    return 0;
  }
  if (!put.pHold) return 0;
  RowHold& hold = *put.pHold;
  switch (mode) {
    case -1:
      put.pHold.reset();
      return 0;
    case 2:
      hold.mark();
      return 0;
    case 4:
      return hold.refused() ? 5 : 0;
    default:
      break;
  }
  // 3 and 0: to the writer, on the step's thread.
  const bool bToMark = mode == 3;
  const bool bRefused = hold.refused();
  if (!bToMark) {
    const RowHold::Rows rows = hold.take(false);
    int status = bRefused ? 5 : 0;
    if (!bRefused && rows.nRows > 0) status = hold_rows_to_writer(set, rows);
    put.pHold.reset();
    return status;
  }
  if (bRefused) return 5;
  const RowHold::Rows rows = hold.take(true);
  return rows.nRows > 0 ? hold_rows_to_writer(set, rows) : 0;
}

int wait_rows(OpenDataSet& set) {
  if (set.bWriteFailed) return 2;
  std::string zError;
  if (!set.pWriter || set.pWriter->wait_written(zError)) return 0;
  set.bWriteFailed = true;
  set.zWriteError = zError;
  set.status = host::kStatusFailed;
  set.record.status = 2;
  return 2;
}

namespace {

// What to do with tab-separated data, which are not read.
constexpr const char* kTabsRemedy =
    "tab-separated files are not read: write the data with commas (R's write.csv; pandas' to_csv "
    "without sep=\"\\t\")";

// Whether a lower-case file name ends with a tab-separated file's extension (.tsv, .tab).
bool tab_separated_name(std::string_view zLower) {
  return zLower.ends_with(".tsv") || zLower.ends_with(".tab");
}

// Resolves a file path as written in a program: it names a CSV file ("....csv", any case); its
// metadata file is the same name with ".meta.json".
bool resolve_file(std::string_view zPath, OpenDataSet& set, std::string& zError) {
  set.name = DataSetName{std::string(), std::string(zPath)};
  const std::string zLower = host::lower(zPath);
  if (zLower.size() < 5 || zLower.compare(zLower.size() - 4, 4, ".csv") != 0) {
    zError = "a data set file must end with \".csv\"";
    if (tab_separated_name(zLower))
      zError += std::string(", and ") + kTabsRemedy + " to a .csv file";
    return false;
  }
  set.zCsvPath = std::string(zPath);
  set.zMetaPath = std::string(zPath.substr(0, zPath.size() - 4)) + ".meta.json";
  return true;
}

// The ERROR of a data set whose CSV file does not exist: the file looked for, the library and
// its folder, and what to do (--user; a tab-separated file of the member's name is not read).
std::string missing_member_error(const OpenDataSet& set) {
  std::error_code ec;
  const std::filesystem::path csv(set.zCsvPath);
  const std::string zFile = csv.filename().string();
  std::string zWhere = ")";
  if (!set.name.zLibref.empty()) {
    const std::string zFolder = csv.parent_path().empty() ? "." : csv.parent_path().string();
    zWhere = " in the library " + set.name.zLibref + ", the folder " + zFolder + ")";
    if (set.name.zLibref == "USER") {
      zWhere += "; give the folder of the data with --user, or the file as a quoted path";
    }
    for (const char* zExtension : {".tsv", ".tab"}) {
      std::filesystem::path tabs = csv;
      tabs.replace_extension(zExtension);
      if (std::filesystem::exists(tabs, ec)) {
        zWhere +=
            "; " + tabs.filename().string() + " is there, but " + kTabsRemedy + " to " + zFile;
        break;
      }
    }
  }
  return "Data set " + set.name.text() + " does not exist (no file " + zFile + zWhere + ".";
}

std::string shown_name(std::string_view zLibref, std::string_view zMember) {
  return (zLibref.empty() ? std::string("USER") : host::upper(zLibref)) + "." +
         host::upper(zMember);
}

// Why a resolved data set may not be opened: one of its files is the file of a report (the
// command line's check before the run cannot know every data set: a WORK member, a step's default
// input, an output). The file is left as it was, and a document (HTML, JSON) that would have been
// written over it at the end is not written. Empty when none is.
std::string report_clash(const OpenDataSet& set) {
  SessionSettings& settings = current_session().settings();
  const std::pair<const char*, std::string*> aReport[] = {
      {"the log (--log)", &settings.zLogPath},
      {"the listing (--listing)", &settings.zListingPath},
      {"the HTML page (--html), which is not written", &settings.zHtmlPath},
      {"the JSON document (--json), which is not written", &settings.zJsonPath}};
  for (const auto& [zReport, pzPath] : aReport) {
    if (pzPath->empty()) continue;
    for (const std::string* pzFile : {&set.zCsvPath, &set.zMetaPath}) {
      if (!same_output_file(*pzPath, *pzFile)) continue;
      std::string zWhy = "its file " + *pzFile + " is " + zReport + "; the file is left as it was";
      if (pzPath == &settings.zHtmlPath || pzPath == &settings.zJsonPath) pzPath->clear();
      return zWhy;
    }
  }
  return std::string();
}

// Reads the data set of a resolved input; the handle, or the error.
OpenResult finish_input(StepData& data, OpenDataSet& set, std::string_view zType) {
  OpenResult result;
  std::string zError;
  std::error_code ec;
  const auto status = std::filesystem::status(set.zCsvPath, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    result.zError = "Data set " + set.name.text() + " cannot be opened: " + set.zCsvPath + ": " +
                    ec.message() + ".";
    data.remove_last_set();
    return result;
  }
  if (!std::filesystem::exists(status)) {
    // A first version whose commit a killed run left between its two files has only its
    // metadata in place: the commit is completed before the data set is said not to exist.
    if (!complete_killed_commits(set.zCsvPath, zError)) {
      result.zError = "Data set " + set.name.text() + " cannot be read: " + zError + ".";
      data.remove_last_set();
      return result;
    }
  }
  if (!std::filesystem::exists(set.zCsvPath, ec) && !set.name.zLibref.empty()) {
    // The member's file in another case, when exactly one file of the folder matches.
    const std::filesystem::path csv(set.zCsvPath);
    const std::string zWant = host::lower(csv.filename().string());
    std::vector<std::filesystem::path> aMatch;
    for (std::filesystem::directory_iterator
             it(csv.parent_path().empty() ? "." : csv.parent_path(), ec),
         itEnd;
         !ec && it != itEnd; it.increment(ec)) {
      if (host::lower(it->path().filename().string()) == zWant) aMatch.push_back(it->path());
    }
    if (aMatch.size() == 1) {
      const std::string zPath = aMatch[0].string();
      set.zCsvPath = zPath;
      set.zMetaPath = zPath.substr(0, zPath.size() - 4) + ".meta.json";
    }
  }
  if (!std::filesystem::exists(set.zCsvPath, ec)) {
    result.zError = missing_member_error(set);
    data.remove_last_set();
    return result;
  }
  if (const std::string zClash = report_clash(set); !zClash.empty()) {
    result.zError = "Data set " + set.name.text() + " cannot be opened: " + zClash + ".";
    data.remove_last_set();
    return result;
  }
  // The passes read an input again and again (the reading pass, OUT= after each imputation):
  // its rows stay in memory, as the scan of the open reads them, while the step's memory account
  // (SORTSIZE) grants their bytes.
  bool bRead = false;
  set.rows().set_scan_threads(scan_threads());
  try {
    bRead = set.rows().open(set.zCsvPath, set.zMetaPath, zError, memory_budget(), step_memory());
  } catch (const std::bad_alloc&) {
    // Memory the system refused to the reading ends the step for memory (exit code 1016), naming
    // the data set and the bytes asked for.
    const int64_t nBytes = refusal_of_bad_alloc("").nBytes;
    const std::string zName = set.name.text();
    data.remove_last_set();
    end_step_for_memory("the reading of data set " + zName, nBytes);
  }
  if (!bRead) {
    result.zError = "Data set " + set.name.text() + " cannot be read: " + zError + ".";
    data.remove_last_set();
    return result;
  }
  // TYPE= on an input gives its type, as on an output: parameter sets kept without their
  // metadata (written back by R or a spreadsheet) are used as what the program says they are.
  if (!zType.empty()) {
    if (zType.size() > 8) {
      result.zError = "Data set " + set.name.text() +
                      " cannot be read: TYPE=" + std::string(zType) +
                      " is longer than 8 characters.";
      data.remove_last_set();
      return result;
    }
    set.rows().zType = host::upper(zType);
  }
  const size_t nVar = set.rows().aVar.size();
  const std::string zSetName = set.name.text();
  for (const Variable& var : set.rows().aVar) {
    if (var.zTurnedText.empty()) continue;
    const host::MsgArg aName = host::MsgArg::text(var.zName.c_str());
    const host::MsgArg aSet = host::MsgArg::text(zSetName.c_str());
    const host::MsgArg aCell = host::MsgArg::text(var.zTurnedText.c_str());
    // A column of numbers with a cell or a few that are not may hold typos, and it leaves the
    // default analysis variables: a WARNING (return code 4) says which cells, that the variable
    // is not analysed as a number, and that a typo is corrected in the data.
    if (!var.bTurnedAmongNumbers) {
      // A column of quoted numbers ("1", as a CLASS column may be written) is text by quoting.
      current_session().log_message(msg::data::kSet,
                                    var.bTurnedQuoted ? msg::data::kVariableDataSetReadQuoted
                                                      : msg::data::kVariableDataSetRead,
                                    {aName, aSet, aCell});
      continue;
    }
    if (StepContext* pStep = current_session().step()) pStep->warn();
    if (var.nTurnedCells == 1) {
      current_session().log_message(
          msg::data::kSet, msg::data::kVariableDataSetReadOneCellNotNumber, {aName, aSet, aCell});
    } else {
      current_session().log_message(msg::data::kSet, msg::data::kVariableDataSetReadCellsNotNumbers,
                                    {aName, aSet, host::MsgArg::integer(var.nTurnedCells), aCell});
    }
  }
  for (size_t i = 0; i < nVar; ++i) {
    set.aRecord.push_back(std::make_unique<host::HostVariableRecord>());
    fill_record(*set.aRecord.back(), set.rows().aVar[i], static_cast<int>(i) + 1);
  }
  set.record.flags = host::kDataSetByGroups;
  result.handle = set.handle();
  return result;
}

// Checks a resolved output and makes it ready for its definition; the handle, or the error.
OpenResult finish_output(StepData& data, OpenDataSet& set, const OutputOptions& options) {
  OpenResult result;
  const std::filesystem::path folder = std::filesystem::path(set.zCsvPath).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec) && ec &&
      ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    result.zError = "Data set " + set.name.text() + " cannot be created: " + folder.string() +
                    ": " + ec.message() + ".";
    data.remove_last_set();
    return result;
  }
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    result.zError = "Data set " + set.name.text() + " cannot be created: the folder " +
                    (set.name.zLibref.empty() ? std::string("of the file")
                                              : "of the library " + set.name.zLibref) +
                    " does not exist.";
    data.remove_last_set();
    return result;
  }
  if (const std::string zWhy = report_clash(set); !zWhy.empty()) {
    result.zError = "Data set " + set.name.text() + " cannot be created: " + zWhy + ".";
    data.remove_last_set();
    return result;
  }
  if (options.zType.size() > 8) {
    result.zError = "Data set " + set.name.text() + " cannot be created: TYPE=" + options.zType +
                    " is longer than 8 characters.";
    data.remove_last_set();
    return result;
  }
  set.bOutput = true;
  set.options = options;
  set.options.zType = host::upper(options.zType);
  set.bLabelOption = !options.zLabel.empty();
  set.record.flags = host::kDataSetOutput;
  result.handle = set.handle();
  return result;
}

}  // namespace

OpenResult open_input(std::string_view zLibref, std::string_view zMember, std::string_view zType) {
  StepData& data = step_data();
  OpenDataSet& set = data.add_set();
  std::string zError;
  if (!resolve(zLibref, zMember, set, zError)) {
    data.remove_last_set();
    return {0, "Data set " + shown_name(zLibref, zMember) + " cannot be opened: " + zError + "."};
  }
  return finish_input(data, set, zType);
}

OpenResult open_input_file(std::string_view zPath, std::string_view zType) {
  StepData& data = step_data();
  OpenDataSet& set = data.add_set();
  std::string zError;
  if (!resolve_file(zPath, set, zError)) {
    data.remove_last_set();
    return {0, "Data set '" + std::string(zPath) + "' cannot be opened: " + zError + "."};
  }
  return finish_input(data, set, zType);
}

OpenResult create_output(std::string_view zLibref, std::string_view zMember,
                         const OutputOptions& options) {
  StepData& data = step_data();
  OpenDataSet& set = data.add_set();
  std::string zError;
  if (!resolve(zLibref, zMember, set, zError)) {
    data.remove_last_set();
    return {0, "Data set " + shown_name(zLibref, zMember) + " cannot be created: " + zError + "."};
  }
  return finish_output(data, set, options);
}

OpenResult create_output_file(std::string_view zPath, const OutputOptions& options) {
  StepData& data = step_data();
  OpenDataSet& set = data.add_set();
  std::string zError;
  if (!resolve_file(zPath, set, zError)) {
    data.remove_last_set();
    return {0, "Data set '" + std::string(zPath) + "' cannot be created: " + zError + "."};
  }
  return finish_output(data, set, options);
}

std::vector<VariableInfo> list_variables(host::Handle dataSet) {
  std::vector<VariableInfo> aInfo;
  OpenDataSet* pSet = find_data_set(dataSet);
  if (pSet == nullptr) return aInfo;
  const std::vector<Variable>& aVar = pSet->bOutput ? pSet->aOutVar : pSet->rows().aVar;
  for (const Variable& var : aVar) {
    aInfo.push_back({var.zName, var.bCharacter, var.nLength, var.zLabel,
                     var.format ? var.format->text() : std::string(), var.zInformat});
  }
  return aInfo;
}

std::optional<DataSetName> data_set_name(host::Handle dataSet) {
  OpenDataSet* pSet = find_data_set(dataSet);
  if (pSet == nullptr) return std::nullopt;
  return pSet->name;
}

const Table* input_table(host::Handle dataSet) {
  OpenDataSet* pSet = find_data_set(dataSet);
  if (pSet == nullptr || pSet->bOutput || pSet->pViewOf != nullptr) return nullptr;
  if (!pSet->pWhole) {
    auto pTable = std::make_unique<Table>();
    std::string zError;
    if (!read_whole(pSet->rows(), *pTable, zError)) {
      fail_read(*pSet, zError);
      return nullptr;
    }
    pSet->pWhole = std::move(pTable);
  }
  return pSet->pWhole.get();
}

std::string set_by(host::Handle dataSet, std::span<const ByVariable> aBy, bool bNotSorted) {
  OpenDataSet* pSet = find_data_set(dataSet);
  if (pSet == nullptr || pSet->bOutput) return "the BY variables need a data set open for input";
  ByState by;
  by.bNotSorted = bNotSorted;
  for (const ByVariable& byVar : aBy) {
    const int iVar = pSet->rows().find(byVar.zName);
    if (iVar < 0) {
      return "Variable " + byVar.zName + " of the BY statement is not in the data set " +
             pSet->name.text() + ".";
    }
    if (std::find(by.aVar.begin(), by.aVar.end(), iVar) != by.aVar.end()) {
      return "Variable " + byVar.zName + " is named twice in the BY statement.";
    }
    by.aVar.push_back(iVar);
    by.aDescending.push_back(byVar.bDescending);
  }
  pSet->by = std::move(by);
  pSet->iNext = 0;
  pSet->iCurrent = -1;
  return std::string();
}

std::optional<DataSetName> last_data_set() {
  const std::optional<std::string> zLast = current_session().macro("SYSLAST");
  if (!zLast || zLast->empty()) return std::nullopt;
  if (zLast->size() >= 2 && zLast->front() == '\'' && zLast->back() == '\'') {
    return DataSetName{std::string(), zLast->substr(1, zLast->size() - 2)};
  }
  const size_t iDot = zLast->find('.');
  if (iDot == std::string::npos) return std::nullopt;
  return DataSetName{zLast->substr(0, iDot), zLast->substr(iDot + 1)};
}

bool library_folder_of(std::string_view zLibref, std::string& zFolder, std::string& zError) {
  DataSetName name;
  return library_folder(zLibref, name, zFolder, zError);
}

}  // namespace rt::data
