#pragma once
// Test support of the levelization: models built directly (variables, effects, cells), an
// in-memory data source behind the three data-access callbacks, and a library folder for data
// sets read through the default readers.

#include <deque>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/data.h"
#include "levelize/levelize.h"

namespace levtest {

using effects::LevModel;
using effects::LevVariable;

// A LevModel and everything it points to, owned by the builder. Add variables and effects,
// then build(); the model's arrays do not move afterwards.
class ModelBuilder {
 public:
  // A class variable (numeric or character of nLength bytes) with the model defaults the
  // procedure's models get: ORDER undecided, effect coding, reference the last level, width 16.
  int add_class(const std::string& zName, bool bNumeric, int nLength = 8);
  // The same with the host's record of variable zName of a data set.
  int add_class(host::Handle dataSet, const std::string& zName);
  int add_cont(const std::string& zName);
  int add_cont(host::Handle dataSet, const std::string& zName);
  // A response or other variable record outside the model (its descriptor from the data set).
  LevVariable* add_record(host::Handle dataSet, const std::string& zName);
  // An effect: continuous factors, crossed and nested class factors (model indexes).
  void add_effect(const std::string& zName, std::vector<int32_t> aCont,
                  const std::vector<int32_t>& aCross, std::vector<int32_t> aNest);
  // An effect whose factors include constructed effects (indexes of add_constructed).
  void add_constructed_effect(const std::string& zName, std::vector<int32_t> aConstructed,
                              std::vector<int32_t> aCont = {},
                              const std::vector<int32_t>& aCross = {});
  // A constructed effect, copied into the model's array (its lists: keep()); returns its index.
  int add_constructed(const effects::ConstructedEffect& effect);
  // A lag specification of the model's lag list.
  void add_lag_spec(effects::LagSpec* pSpec) { aLagSpec_.push_back(pSpec); }
  // A list kept as long as the builder.
  int32_t* keep(std::vector<int32_t> a);
  double* keep_doubles(std::vector<double> a);
  // A name kept as long as the builder.
  char* keep_text(const std::string& z);
  LevModel& build(uint8_t flags, uint8_t flags2 = 0);
  LevModel& model() { return model_; }
  LevVariable& class_var(int k) { return aClass_[static_cast<size_t>(k)]; }
  LevVariable& cont_var(int j) { return aCont_[static_cast<size_t>(j)]; }

 private:
  host::HostVariableRecord& new_record(const std::string& zName, bool bNumeric, int nLength);
  LevVariable class_defaults(host::HostVariableRecord* pRecord);
  std::deque<std::string> aText_;
  std::deque<host::HostVariableRecord> aRecord_;
  std::deque<LevVariable> aOther_;
  std::vector<LevVariable> aClass_;
  std::vector<LevVariable> aCont_;
  std::deque<std::vector<int32_t>> aList_;
  std::vector<effects::GlmEffect> aEffect_;
  std::vector<levelize::EffectCell> aCell_;
  std::vector<effects::ConstructedEffect> aConstructed_;
  std::vector<effects::LagSpec*> aLagSpec_;
  std::deque<std::vector<double>> aDoubles_;
  LevModel model_{};
};

// One observation of an in-memory data source: continuous values, per class variable its
// formatted text (as the values callback delivers it), raw number or raw text, the responses,
// weight and frequency.
struct Row {
  std::vector<double> aCont;
  std::vector<std::string> aFormatted;
  std::vector<double> aNumber;     // per class variable (numeric ones)
  std::vector<std::string> aText;  // per class variable (character ones)
  std::vector<double> aY;
  double w = 1;
  double f = 1;
};

// The observations behind an input's callbacks (set pInput->pUserData to it).
struct MemoryData {
  std::vector<Row> aRow;
  int64_t iNext = 0;
  int nInit = 0;  // calls of init so far
};

// Installs the in-memory callbacks into an input whose user data is a MemoryData.
void use_memory(levelize::LevelizeInput& input, MemoryData& data);

// One observation of character class values (formatted text = raw text) and continuous values.
Row text_row(std::vector<std::string> aClass, std::vector<double> aCont = {});

// An input over in-memory observations of `model`, with a data source whose pool is its own and
// is freed with it. Call inside a host step (the pool comes from the step's host services).
struct MemoryInput {
  levelize::LevDataSource source{};
  levelize::LevelizeInput input{};
  MemoryData data;
  MemoryInput(LevModel& model, std::vector<Row> aRow);
  ~MemoryInput();
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
  // Reads observation i (0-based) with zlevrgd: its status; responses, weight and frequency into
  // the targets given.
  int32_t read(int i, double* y = nullptr, double* w = nullptr, double* f = nullptr);
};

// A right-aligned formatted text of a number in the width (as the host formats w.0 numbers).
std::string right(const std::string& zText, int nWidth = 16);

// A fresh folder that is the user library of a test session; removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return zPath_; }
  void write(const std::string& zName, const std::string& zText) const;

 private:
  std::string zPath_;
};

}  // namespace levtest
