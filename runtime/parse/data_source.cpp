/*
 * Selects the data source the parser consults and implements one held in memory. data_source()
 * returns whatever set_data_source last installed, or a LibraryDataSource built on first use when
 * none is set. set_data_source hands back the previous pointer so a caller can restore it.
 * MemoryDataSource stores variable lists under a text key and records every open in aOpened_,
 * whose 1-based position is the handle, so 0 means no data set.
 */
#include "runtime/parse/data_source.h"

#include "runtime/parse/library_source.h"

namespace rt::parse {

namespace {

DataSource* g_pSource = nullptr;

DataSource& default_source() {
  static LibraryDataSource source;
  return source;
}

}  // namespace

std::string DataSetName::display() const {
  if (!zPath.empty()) return "'" + zPath + "'";
  return zLibrary.empty() ? zMember : zLibrary + "." + zMember;
}

DataSource& data_source() {
  return g_pSource != nullptr ? *g_pSource : default_source();
}

DataSource* set_data_source(DataSource* pSource) {
  DataSource* pPrevious = g_pSource;
  g_pSource = pSource;
  return pPrevious;
}

void MemoryDataSource::add(const std::string& zKey, std::vector<VariableInfo> aVariable) {
  aSet_[zKey] = std::move(aVariable);
}

// A path is used as given; otherwise the key is library.member, with USER as the library when none
// is named, so {"", "", "A"} keys as "USER.A" though display() shows just "A".
std::string MemoryDataSource::key_of(const DataSetName& name) {
  if (!name.zPath.empty()) return name.zPath;
  return (name.zLibrary.empty() ? std::string("USER") : name.zLibrary) + "." + name.zMember;
}

// Never fails and never reuses a handle: opening the same key twice yields two handles.
host::Handle MemoryDataSource::open(const std::string& zKey, bool bOutput,
                                    const DataSetOptions& options) {
  aOpened_.push_back({zKey, bOutput, options, std::nullopt});
  return static_cast<host::Handle>(aOpened_.size());
}

host::Handle MemoryDataSource::open_input(const DataSetName& name, const DataSetOptions& options,
                                          std::string* pzError) {
  const std::string zKey = key_of(name);
  if (!aSet_.count(zKey)) {
    if (pzError) *pzError = "does not exist";
    return 0;
  }
  return open(zKey, false, options);
}

// An output needs no stored set, so this open cannot fail and leaves the error text untouched.
host::Handle MemoryDataSource::open_output(const DataSetName& name, const DataSetOptions& options,
                                           std::string*) {
  return open(key_of(name), true, options);
}

const MemoryDataSource::Opened* MemoryDataSource::opened(host::Handle dataSet) const {
  if (dataSet == 0 || dataSet > aOpened_.size()) return nullptr;
  return &aOpened_[dataSet - 1];
}

std::vector<VariableInfo> MemoryDataSource::variables(host::Handle dataSet) {
  const Opened* pOpened = opened(dataSet);
  if (pOpened == nullptr) return {};
  auto it = aSet_.find(pOpened->zKey);
  return it == aSet_.end() ? std::vector<VariableInfo>{} : it->second;
}

std::string MemoryDataSource::name_of(host::Handle dataSet) {
  const Opened* pOpened = opened(dataSet);
  return pOpened == nullptr ? std::string("?") : pOpened->zKey;
}

void MemoryDataSource::set_by(host::Handle dataSet, const BySpec& by) {
  if (dataSet != 0 && dataSet <= aOpened_.size()) aOpened_[dataSet - 1].by = by;
}

host::Handle MemoryDataSource::last_written() {
  if (zLastWritten_.empty() || !aSet_.count(zLastWritten_)) return 0;
  return open(zLastWritten_, false, {});
}

}  // namespace rt::parse
