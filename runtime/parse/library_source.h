#pragma once
// The parse engine's data source over the data library: the data sets that statements name are
// opened in the running step's library registry. The engine's default source.

#include "runtime/parse/data_source.h"

namespace rt::parse {

class LibraryDataSource : public DataSource {
 public:
  host::Handle open_input(const DataSetName& name, const DataSetOptions& options,
                          std::string* pzError) override;
  host::Handle open_output(const DataSetName& name, const DataSetOptions& options,
                           std::string* pzError) override;
  std::vector<VariableInfo> variables(host::Handle dataSet) override;
  std::string name_of(host::Handle dataSet) override;
  void set_by(host::Handle dataSet, const BySpec& by) override;
  host::Handle last_written() override;
};

}  // namespace rt::parse
