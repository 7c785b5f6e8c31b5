#include "runtime/parse/library_source.h"

#include "runtime/data/library.h"

namespace rt::parse {

namespace {

// Quoted paths name files outside the libraries; the library keeps every data set inside one.
bool refuse_path(const DataSetName& name, std::string* pzError) {
  if (name.zPath.empty()) return false;
  if (pzError != nullptr) {
    *pzError = "'" + name.zPath + "' names a file: give a data set as LIBRARY.MEMBER";
  }
  return true;
}

}  // namespace

host::Handle LibraryDataSource::open_input(const DataSetName& name, const DataSetOptions&,
                                           std::string* pzError) {
  if (refuse_path(name, pzError)) return 0;
  const data::OpenResult opened = data::open_input(name.zLibrary, name.zMember);
  if (!opened && pzError != nullptr) *pzError = opened.zError;
  return opened.handle;
}

host::Handle LibraryDataSource::open_output(const DataSetName& name, const DataSetOptions& options,
                                            std::string* pzError) {
  if (refuse_path(name, pzError)) return 0;
  data::OutputOptions out;
  out.zType = options.zType.value_or("");
  out.zLabel = options.zLabel.value_or("");
  const data::OpenResult made = data::create_output(name.zLibrary, name.zMember, out);
  if (!made && pzError != nullptr) *pzError = made.zError;
  return made.handle;
}

std::vector<VariableInfo> LibraryDataSource::variables(host::Handle dataSet) {
  std::vector<VariableInfo> aVariable;
  for (const data::VariableInfo& var : data::list_variables(dataSet)) {
    aVariable.push_back({var.zName, var.bCharacter});
  }
  return aVariable;
}

std::string LibraryDataSource::name_of(host::Handle dataSet) {
  const auto name = data::data_set_name(dataSet);
  return name ? name->text() : std::string();
}

void LibraryDataSource::set_by(host::Handle dataSet, const BySpec& by) {
  const std::vector<data::VariableInfo> aVar = data::list_variables(dataSet);
  std::vector<data::ByVariable> aBy;
  for (size_t i = 0; i < by.aVariable.size(); ++i) {
    const int iVar = by.aVariable[i];
    if (iVar < 1 || iVar > static_cast<int>(aVar.size())) continue;
    aBy.push_back({aVar[iVar - 1].zName, i < by.aDescending.size() && by.aDescending[i]});
  }
  data::set_by(dataSet, aBy, by.bNotSorted);
}

host::Handle LibraryDataSource::last_written() {
  const auto last = data::last_data_set();
  if (!last) return 0;
  return data::open_input(last->zLibref, last->zMember).handle;
}

}  // namespace rt::parse
