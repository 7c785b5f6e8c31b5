/*
 * Lets the parse engine open, inspect and annotate data sets through the data library. Each data
 * source call is forwarded to the library: a data set is opened or created by library and member,
 * or as a file when the name carries a path. The library's handle is returned as it is, and on
 * failure its error text is copied out when pzError is not null. Variable lists are cut down to
 * name and character flag, and BY settings are turned from variable numbers into names.
 */
#include "runtime/parse/library_source.h"

#include "runtime/data/library.h"

namespace rt::parse {

host::Handle LibraryDataSource::open_input(const DataSetName& name, const DataSetOptions&,
                                           std::string* pzError) {
  // A non-empty path takes precedence over library and member.
  const data::OpenResult opened = name.zPath.empty() ? data::open_input(name.zLibrary, name.zMember)
                                                     : data::open_input_file(name.zPath);
  if (!opened && pzError != nullptr) *pzError = opened.zError;
  return opened.handle;
}

host::Handle LibraryDataSource::open_output(const DataSetName& name, const DataSetOptions& options,
                                            std::string* pzError) {
  data::OutputOptions out;
  // A type or label that is not given becomes an empty string.
  out.zType = options.zType.value_or("");
  out.zLabel = options.zLabel.value_or("");
  const data::OpenResult made = name.zPath.empty()
                                    ? data::create_output(name.zLibrary, name.zMember, out)
                                    : data::create_output_file(name.zPath, out);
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
  // A handle the library cannot name yields an empty string.
  return name ? name->text() : std::string();
}

void LibraryDataSource::set_by(host::Handle dataSet, const BySpec& by) {
  const std::vector<data::VariableInfo> aVar = data::list_variables(dataSet);
  std::vector<data::ByVariable> aBy;
  for (size_t i = 0; i < by.aVariable.size(); ++i) {
    const int iVar = by.aVariable[i];
    // BY numbers are 1-based positions, and any out of range is skipped silently. The descending
    // flag is still read at the same index i, so with aVariable {2, 9, 1} over seven variables, 9
    // is dropped and variable 1 takes aDescending[2].
    if (iVar < 1 || iVar > static_cast<int>(aVar.size())) continue;
    aBy.push_back({aVar[iVar - 1].zName, i < by.aDescending.size() && by.aDescending[i]});
  }
  data::set_by(dataSet, aBy, by.bNotSorted);
}

host::Handle LibraryDataSource::last_written() {
  const auto last = data::last_data_set();
  // With no last data set the handle is 0, which add_variables treats as status 1.
  if (!last) return 0;
  // An empty libref means the member is opened as a file path.
  return (last->zLibref.empty() ? data::open_input_file(last->zMember)
                                : data::open_input(last->zLibref, last->zMember))
      .handle;
}

}  // namespace rt::parse
