// What the parse engine needs of the data library: open the data sets that statements name, list a
// data set's variables (names resolve against the DATA= data set), hand over the BY specification,
// and the last data set written earlier in the program (the default input). Defines what
// runtime/data/data_source.h declares.
#include "runtime/data/data_source.h"

#include "runtime/data/library.h"

namespace rt::parse {

namespace {

// This stays null until set_data_source installs a source; until then data_source() uses the
// library-backed default.
DataSource* g_pSource = nullptr;

// The default source is built on first use and lives for the rest of the process.
LibraryDataSource& default_source() {
  static LibraryDataSource source;
  return source;
}

}  // namespace

std::string DataSetName::display() const {
  // A path is shown quoted. Otherwise the result is LIBRARY.MEMBER, or just the member when no
  // library is given.
  if (!zPath.empty()) return "'" + zPath + "'";
  return zLibrary.empty() ? zMember : zLibrary + "." + zMember;
}

DataSource& data_source() {
  return g_pSource != nullptr ? *g_pSource : default_source();
}

// The previous source is returned so the caller can put it back. The installed object is not owned
// here and must outlive its time as the source.
DataSource* set_data_source(DataSource* pSource) {
  DataSource* pPrevious = g_pSource;
  g_pSource = pSource;
  return pPrevious;
}

void MemoryDataSource::add(const std::string& zKey, std::vector<VariableInfo> aVariable) {
  // Adding the same key again replaces that data set's variables.
  aSet_[zKey] = std::move(aVariable);
}

std::string MemoryDataSource::key_of(const DataSetName& name) {
  if (!name.zPath.empty()) return name.zPath;
  // A missing library counts as USER, so {"" , "CLASS"} and {"USER", "CLASS"} share the key
  // "USER.CLASS".
  return (name.zLibrary.empty() ? std::string("USER") : name.zLibrary) + "." + name.zMember;
}

host::Handle MemoryDataSource::open(const std::string& zKey, bool bOutput,
                                    const DataSetOptions& options) {
  // Every call appends a new entry, even for a key already open. The handle is its 1-based
  // position, so the first open gets 1 and 0 stays free to mean failure.
  aOpened_.push_back({zKey, bOutput, options, std::nullopt});
  return static_cast<host::Handle>(aOpened_.size());
}

host::Handle MemoryDataSource::open_input(const DataSetName& name, const DataSetOptions& options,
                                          std::string* pzError) {
  const std::string zKey = key_of(name);
  // Only keys added through add() can be opened for input. Otherwise the error text is set, when
  // the caller asked for it, and 0 is returned.
  if (!aSet_.count(zKey)) {
    if (pzError) *pzError = "The data set " + zKey + " does not exist.";
    return 0;
  }
  return open(zKey, false, options);
}

host::Handle MemoryDataSource::open_output(const DataSetName& name, const DataSetOptions& options,
                                           std::string*) {
  // An output open always succeeds and does not add the key to the data sets, so variables() of it
  // is empty unless add() is called for that key.
  return open(key_of(name), true, options);
}

const MemoryDataSource::Opened* MemoryDataSource::opened(host::Handle dataSet) const {
  // Only handles 1 to the number of opens are valid: handle h is entry h-1.
  if (dataSet == 0 || dataSet > aOpened_.size()) return nullptr;
  return &aOpened_[dataSet - 1];
}

std::vector<VariableInfo> MemoryDataSource::variables(host::Handle dataSet) {
  const Opened* pOpened = opened(dataSet);
  if (pOpened == nullptr) return {};
  // The variables are looked up by key when this is called, so an add() after the open is seen.
  auto it = aSet_.find(pOpened->zKey);
  return it == aSet_.end() ? std::vector<VariableInfo>{} : it->second;
}

std::string MemoryDataSource::name_of(host::Handle dataSet) {
  const Opened* pOpened = opened(dataSet);
  return pOpened == nullptr ? std::string("?") : pOpened->zKey;
}

std::string MemoryDataSource::set_by(host::Handle dataSet, const BySpec& by) {
  // The BY specification is stored on the open entry, and the function always reports no fault.
  if (dataSet != 0 && dataSet <= aOpened_.size()) aOpened_[dataSet - 1].by = by;
  return {};
}

// The record's zName points into this zName. The shared_ptr keeps the Record at a fixed address,
// so handed-out pointers stay valid as the cache grows.
struct MemoryDataSource::Record {
  host::HostVariableRecord record{};
  std::string zName;
};

const host::HostVariableRecord* MemoryDataSource::variable_record(host::Handle dataSet,
                                                                  int number) {
  const Opened* pOpened = opened(dataSet);
  if (pOpened == nullptr) return nullptr;
  auto itSet = aSet_.find(pOpened->zKey);
  if (itSet == aSet_.end() || number < 1 || number > static_cast<int>(itSet->second.size())) {
    return nullptr;
  }
  // Records are cached by (key, 1-based number): the first call builds one and later calls return
  // the same pointer.
  std::shared_ptr<Record>& pRecord = aRecord_[{pOpened->zKey, number}];
  if (pRecord == nullptr) {
    pRecord = std::make_shared<Record>();
    const VariableInfo& info = itSet->second[static_cast<size_t>(number - 1)];
    pRecord->zName = info.zName;
    host::HostVariableRecord& r = pRecord->record;
    r.varNumber = number;
    r.type = info.bCharacter ? host::kTypeCharacter : host::kTypeNumeric;
    // Both types get length and storage length 8.
    r.length = 8;
    r.storageLength = 8;
    r.zName = pRecord->zName.c_str();
    r.nameLength = static_cast<int16_t>(pRecord->zName.size());
  }
  return &pRecord->record;
}

host::Handle MemoryDataSource::last_written() {
  // A new input entry is opened for each call. The result is 0 when nothing was written or the key
  // is not a data set.
  if (zLastWritten_.empty() || !aSet_.count(zLastWritten_)) return 0;
  return open(zLastWritten_, false, {});
}

host::Handle LibraryDataSource::open_input(const DataSetName& name, const DataSetOptions& options,
                                           std::string* pzError) {
  // A quoted name is a file path as written in the user's own program.
  const std::string zType = options.zType.value_or("");
  const data::OpenResult result = name.zPath.empty()
                                      ? data::open_input(name.zLibrary, name.zMember, zType)
                                      : data::open_input_file(name.zPath, zType);
  // The error text is passed on only when the open failed and the caller gave a place for it. The
  // handle is returned either way.
  if (!result && pzError) *pzError = result.zError;
  return result.handle;
}

host::Handle LibraryDataSource::open_output(const DataSetName& name, const DataSetOptions& options,
                                            std::string* pzError) {
  data::OutputOptions output;
  output.zType = options.zType.value_or("");
  // An unset type or label is passed as an empty string.
  output.zLabel = options.zLabel.value_or("");
  const data::OpenResult result = name.zPath.empty()
                                      ? data::create_output(name.zLibrary, name.zMember, output)
                                      : data::create_output_file(name.zPath, output);
  if (!result && pzError) *pzError = result.zError;
  return result.handle;
}

std::vector<VariableInfo> LibraryDataSource::variables(host::Handle dataSet) {
  std::vector<VariableInfo> aVariable;
  for (const data::VariableInfo& v : data::list_variables(dataSet)) {
    // Only the name and the character flag are carried over.
    aVariable.push_back({v.zName, v.bCharacter});
  }
  return aVariable;
}

std::string LibraryDataSource::name_of(host::Handle dataSet) {
  const auto name = data::data_set_name(dataSet);
  return name ? name->text() : std::string("?");
}

std::string LibraryDataSource::set_by(host::Handle dataSet, const BySpec& by) {
  const std::vector<data::VariableInfo> aVariable = data::list_variables(dataSet);
  std::vector<data::ByVariable> aBy;
  // BY entries hold 1-based variable numbers, and numbers out of range are skipped. A shorter
  // aDescending means ascending: with {2, 5} over three variables and aDescending {true}, only
  // variable 2 is kept, descending.
  for (size_t i = 0; i < by.aVariable.size(); ++i) {
    const int iVar = by.aVariable[i];
    if (iVar < 1 || iVar > static_cast<int>(aVariable.size())) continue;
    aBy.push_back({aVariable[static_cast<size_t>(iVar - 1)].zName,
                   i < by.aDescending.size() && by.aDescending[i]});
  }
  return data::set_by(dataSet, aBy, by.bNotSorted);
}

host::Handle LibraryDataSource::last_written() {
  const auto name = data::last_data_set();
  if (!name) return 0;
  // An empty libref means the member is a file path, so it is opened as a file.
  return (name->zLibref.empty() ? data::open_input_file(name->zMember)
                                : data::open_input(name->zLibref, name->zMember))
      .handle;
}

}  // namespace rt::parse
