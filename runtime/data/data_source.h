#pragma once
// What the parse engine needs of the data library: open the data sets that statements name,
// list a data set's variables (names resolve against the DATA= data set), hand over the BY
// specification, and the last data set written earlier in the program (the default input). The
// engine reaches the library only through this interface. `LibraryDataSource`, the engine's
// default, is the data library (runtime/data/library.h): the data sets statements name are opened
// in the running step. `MemoryDataSource` is a double kept in memory for tests and the fuzz
// target.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/data.h"
#include "host/types.h"

namespace rt::parse {

// A data set as a statement names it: `member` (user library), `library.member`, or a quoted
// file path as written. Library and member names are plain names, upper-cased.
struct DataSetName {
  std::string zLibrary;  // empty for a one-level name
  std::string zMember;
  std::string zPath;  // set for a quoted path (library and member empty)
  std::string display() const;
};

// Data set options written in parentheses after the name.
struct DataSetOptions {
  std::optional<std::string> zType;
  std::optional<std::string> zLabel;
};

struct VariableInfo {
  std::string zName;  // as stored in the data set
  bool bCharacter = false;
};

// The BY specification of the DATA= data set: variable numbers (1-based), DESCENDING per
// variable, NOTSORTED.
struct BySpec {
  std::vector<int> aVariable;
  std::vector<bool> aDescending;
  bool bNotSorted = false;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Opens a data set for input; 0 with *pzError set to a sentence naming the data set when it
  // cannot be (it does not exist, its library is not assigned ...).
  virtual host::Handle open_input(const DataSetName& name, const DataSetOptions& options,
                                  std::string* pzError) = 0;
  // Opens a data set for output (written later); 0 with *pzError set (a sentence) when it cannot
  // be.
  virtual host::Handle open_output(const DataSetName& name, const DataSetOptions& options,
                                   std::string* pzError) = 0;
  // The variables of an open data set, in data set order.
  virtual std::vector<VariableInfo> variables(host::Handle dataSet) = 0;
  // The name of an open data set for messages.
  virtual std::string name_of(host::Handle dataSet) = 0;
  // Hands the BY specification to the data set; an empty text when accepted, else a sentence.
  virtual std::string set_by(host::Handle dataSet, const BySpec& by) = 0;
  // The last data set written earlier in the program, opened for input; 0 when none.
  virtual host::Handle last_written() = 0;
  // The host record of variable `number` (1-based) of a data set that only this source knows
  // (the data library answers for its own); null when there is none. The variable services
  // xvfind and xvname ask it for handles the data library does not know.
  virtual const host::HostVariableRecord* variable_record(host::Handle, int) { return nullptr; }
};

// The data source the engine uses: the data library (LibraryDataSource) unless one is set.
DataSource& data_source();
// Makes `pSource` the engine's data source (null restores the default); returns the previous.
DataSource* set_data_source(DataSource* pSource);

// A data source kept in memory (tests and the fuzz target): data sets by upper-case
// "LIBRARY.MEMBER" (library "USER" for one-level names), each a list of variables.
class MemoryDataSource : public DataSource {
 public:
  void add(const std::string& zKey, std::vector<VariableInfo> aVariable);
  void set_last_written(const std::string& zKey) { zLastWritten_ = zKey; }

  host::Handle open_input(const DataSetName& name, const DataSetOptions& options,
                          std::string* pzError) override;
  host::Handle open_output(const DataSetName& name, const DataSetOptions& options,
                           std::string* pzError) override;
  std::vector<VariableInfo> variables(host::Handle dataSet) override;
  std::string name_of(host::Handle dataSet) override;
  std::string set_by(host::Handle dataSet, const BySpec& by) override;
  host::Handle last_written() override;
  // A numeric record of length 8, or a character one of length 8, named as added.
  const host::HostVariableRecord* variable_record(host::Handle dataSet, int number) override;

  // What the engine handed over (tests).
  struct Opened {
    std::string zKey;
    bool bOutput = false;
    DataSetOptions options;
    std::optional<BySpec> by;
  };
  const Opened* opened(host::Handle dataSet) const;
  const std::vector<Opened>& all_opened() const { return aOpened_; }

 private:
  static std::string key_of(const DataSetName& name);
  host::Handle open(const std::string& zKey, bool bOutput, const DataSetOptions& options);

  std::map<std::string, std::vector<VariableInfo>> aSet_;
  std::vector<Opened> aOpened_;
  // Host records handed out, by data set key and number; each keeps its name.
  struct Record;
  std::map<std::pair<std::string, int>, std::shared_ptr<Record>> aRecord_;
  std::string zLastWritten_;
};

// The data source over the runtime's data library (runtime/data/library.h). Quoted file paths
// are refused: the library opens members of libraries only.
class LibraryDataSource : public DataSource {
 public:
  host::Handle open_input(const DataSetName& name, const DataSetOptions& options,
                          std::string* pzError) override;
  host::Handle open_output(const DataSetName& name, const DataSetOptions& options,
                           std::string* pzError) override;
  std::vector<VariableInfo> variables(host::Handle dataSet) override;
  std::string name_of(host::Handle dataSet) override;
  std::string set_by(host::Handle dataSet, const BySpec& by) override;
  host::Handle last_written() override;
};

}  // namespace rt::parse
