// Test support of the levelization: models built directly (variables, effects, cells), an in-memory
// data source behind the three data-access callbacks, and a library folder for data sets read
// through the default readers. Defines what levelize/test_support.h declares.
#include "levelize/test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/services.h"
#include "levelize/support.h"

namespace levtest {

namespace {

// Fills all nOut bytes with blanks, then copies at most nOut bytes of zText over the start, with
// no terminator written: "ab" into 4 bytes gives "ab  ", and "abcdef" into 4 gives "abcd". pOut
// must hold nOut bytes.
void copy_padded(char* pOut, int nOut, const std::string& zText) {
  std::memset(pOut, ' ', static_cast<size_t>(nOut));
  std::memcpy(pOut, zText.data(), std::min<size_t>(zText.size(), static_cast<size_t>(nOut)));
}

// Rewinds the source so that the next memory_next yields the first row. It also counts the call in
// nInit, so a test can check how often a pass restarted the read.
int memory_init(levelize::LevelizeInput* pInput) {
  auto& data = *static_cast<MemoryData*>(pInput->pUserData);
  data.iNext = 0;
  ++data.nInit;
  return 0;
}

// iNext counts the rows already delivered. The call returns 0 once every row was given; otherwise
// it advances and returns 1, leaving iNext - 1 as the current row's index. With two rows,
// successive calls return 1, 1, 0.
int memory_next(levelize::LevelizeInput* pInput) {
  auto& data = *static_cast<MemoryData*>(pInput->pUserData);
  if (data.iNext >= static_cast<int64_t>(data.aRow.size())) return 0;
  ++data.iNext;
  return 1;
}

// Serves the current row, index iNext - 1, so memory_next (or MemoryInput::read) must have made a
// row current first. Each letter of zRequest that is one of "zcubywf" takes the next aOut entry in
// order, so "zubywf" uses aOut[0] to aOut[5]. The result is always 1.
int memory_values(levelize::LevelizeInput* pInput, const char* zRequest, void* const* aOut) {
  auto& data = *static_cast<MemoryData*>(pInput->pUserData);
  const Row& row = data.aRow[static_cast<size_t>(data.iNext - 1)];
  const LevModel& model = *pInput->pModel;
  int iOut = 0;
  for (const char* p = zRequest; *p != '\0'; ++p) {
    // Letters outside the set take no aOut entry, so the entries stay aligned with the letters
    // served.
    if (std::strchr("zcubywf", *p) == nullptr) continue;
    void* pOut = aOut[iOut++];
    // A null target still uses up its entry; that area is simply not delivered.
    if (pOut == nullptr) continue;
    switch (*p) {
      case 'z':
        // The target must have room for every continuous value of the row.
        std::copy(row.aCont.begin(), row.aCont.end(), static_cast<double*>(pOut));
        break;
      case 'c':
        // The target is an array of text pointers, one per class variable. Each gets the formatted
        // text padded with blanks to the variable's width.
        for (int k = 0; k < model.classVarCount; ++k) {
          copy_padded(static_cast<char**>(pOut)[k], model.classVars[k].width,
                      row.aFormatted[static_cast<size_t>(k)]);
        }
        break;
      // Only numeric class variables are served, packed in model order, while aNumber is indexed
      // by model position. With class variables (character, numeric, numeric), aNumber[1] and
      // aNumber[2] go to slots 0 and 1.
      case 'u': {
        int i = 0;
        for (int k = 0; k < model.classVarCount; ++k) {
          if (levelize::is_numeric(model.classVars[k])) {
            static_cast<double*>(pOut)[i++] = row.aNumber[static_cast<size_t>(k)];
          }
        }
        break;
      }
      // Only character class variables are served, packed in order. Each pText buffer must already
      // hold the descriptor's length in bytes, and the text is blank-padded to that length.
      case 'b': {
        int i = 0;
        for (int k = 0; k < model.classVarCount; ++k) {
          if (levelize::is_numeric(model.classVars[k])) continue;
          levelize::LevRawText& raw = static_cast<levelize::LevRawText*>(pOut)[i++];
          copy_padded(raw.pText, model.classVars[k].descriptor->length,
                      row.aText[static_cast<size_t>(k)]);
        }
        break;
      }
      case 'y':
        std::copy(row.aY.begin(), row.aY.end(), static_cast<double*>(pOut));
        break;
      case 'w':
        *static_cast<double*>(pOut) = row.w;
        break;
      case 'f':
        *static_cast<double*>(pOut) = row.f;
        break;
      default:
        break;
    }
  }
  return 1;
}

}  // namespace

// The record and its name go into deques, so earlier records and names keep their addresses as
// more are added, and zName stays valid. A numeric record is always 8 bytes whatever nLength says.
// varNumber is the 1-based count of all records so far, including those copied by add_record.
host::HostVariableRecord& ModelBuilder::new_record(const std::string& zName, bool bNumeric,
                                                   int nLength) {
  host::HostVariableRecord& record = aRecord_.emplace_back();
  const std::string& zStored = aText_.emplace_back(zName);
  record.zName = zStored.c_str();
  record.nameLength = static_cast<int16_t>(zStored.size());
  record.type = bNumeric ? host::kTypeNumeric : host::kTypeCharacter;
  record.length = bNumeric ? 8 : nLength;
  record.storageLength = record.length;
  record.varNumber = static_cast<int32_t>(aRecord_.size());
  return record;
}

// Class defaults: width 16, ORDER undecided, reference the last level, and both prefix lengths -1.
LevVariable ModelBuilder::class_defaults(host::HostVariableRecord* pRecord) {
  LevVariable var{};
  var.descriptor = pRecord;
  var.width = 16;
  var.order = effects::kOrderUndecided;
  var.reference = effects::kReferenceLast;
  var.namePrefixLength = -1;
  var.labelPrefixLength = -1;
  return var;
}

// The returned 0-based index is the one effects use in their crossed and nested lists. aClass_ is
// a vector, so pointers to class variables taken before a later add may move.
int ModelBuilder::add_class(const std::string& zName, bool bNumeric, int nLength) {
  aClass_.push_back(class_defaults(&new_record(zName, bNumeric, nLength)));
  return static_cast<int>(aClass_.size()) - 1;
}

// The descriptor is the builder's copy of the data set's record, made by add_record, which also
// leaves an entry in aOther_.
int ModelBuilder::add_class(host::Handle dataSet, const std::string& zName) {
  aClass_.push_back(class_defaults(add_record(dataSet, zName)->descriptor));
  return static_cast<int>(aClass_.size()) - 1;
}

// A continuous variable gets a numeric 8-byte record and none of the class defaults.
int ModelBuilder::add_cont(const std::string& zName) {
  LevVariable var{};
  var.descriptor = &new_record(zName, true, 8);
  aCont_.push_back(var);
  return static_cast<int>(aCont_.size()) - 1;
}

int ModelBuilder::add_cont(host::Handle dataSet, const std::string& zName) {
  LevVariable var{};
  var.descriptor = add_record(dataSet, zName)->descriptor;
  aCont_.push_back(var);
  return static_cast<int>(aCont_.size()) - 1;
}

// Finds the variable's number by name, then its host record, and copies that record into the
// builder with varNumber set to the data set's number. The LevVariable lives in the aOther_ deque,
// so the returned pointer stays valid as long as the builder.
LevVariable* ModelBuilder::add_record(host::Handle dataSet, const std::string& zName) {
  int number = 0;
  host::xvfind(dataSet, zName.data(), static_cast<int>(zName.size()), &number, 0);
  host::HostVariableRecord* pHost = nullptr;
  host::xvname(dataSet, number, &pHost);
  host::HostVariableRecord& record = aRecord_.emplace_back(*pHost);
  record.varNumber = number;
  LevVariable& var = aOther_.emplace_back();
  var.descriptor = &record;
  return &var;
}

// Crossed then nested indexes are stored in one builder-owned list. crossList and classArray point
// at its start, and nestList points crossCount entries further. With cross {0,1} and nest {2}, the
// list is {0,1,2}, classCount is 3 and nestList is {2}. The effect's model pointer is set only by
// build.
void ModelBuilder::add_effect(const std::string& zName, std::vector<int32_t> aCont,
                              const std::vector<int32_t>& aCross, std::vector<int32_t> aNest) {
  effects::GlmEffect& effect = aEffect_.emplace_back();
  effect = effects::GlmEffect{};
  effect.name = aText_.emplace_back(zName).data();
  std::vector<int32_t>& aContList = aList_.emplace_back(std::move(aCont));
  std::vector<int32_t>& aClass = aList_.emplace_back(aCross);
  aClass.insert(aClass.end(), aNest.begin(), aNest.end());
  effect.contCount = static_cast<int32_t>(aContList.size());
  effect.contList = aContList.data();
  effect.crossCount = static_cast<int32_t>(aCross.size());
  effect.nestCount = static_cast<int32_t>(aNest.size());
  effect.classCount = effect.crossCount + effect.nestCount;
  effect.classArray = aClass.data();
  effect.crossList = aClass.data();
  effect.nestList = aClass.data() + effect.crossCount;
  effect.effectClassCount = effect.classCount;
  effect.effectClassList = aClass.data();
}

// add_effect just appended the effect, so back() is that effect; the constructed list is then
// attached to it, with no nested factors.
void ModelBuilder::add_constructed_effect(const std::string& zName,
                                          std::vector<int32_t> aConstructed,
                                          std::vector<int32_t> aCont,
                                          const std::vector<int32_t>& aCross) {
  add_effect(zName, std::move(aCont), aCross, {});
  effects::GlmEffect& effect = aEffect_.back();
  std::vector<int32_t>& aList = aList_.emplace_back(std::move(aConstructed));
  effect.constructedCount = static_cast<int32_t>(aList.size());
  effect.constructedList = aList.data();
}

// Only the struct is copied. Its name and list pointers must come from keep() and keep_text() to
// outlive the call.
int ModelBuilder::add_constructed(const effects::ConstructedEffect& effect) {
  aConstructed_.push_back(effect);
  return static_cast<int>(aConstructed_.size()) - 1;
}

// Each kept vector sits in a deque that never moves its earlier elements, so the returned data
// pointer stays valid as long as the builder.
int32_t* ModelBuilder::keep(std::vector<int32_t> a) {
  return aList_.emplace_back(std::move(a)).data();
}

double* ModelBuilder::keep_doubles(std::vector<double> a) {
  return aDoubles_.emplace_back(std::move(a)).data();
}

char* ModelBuilder::keep_text(const std::string& z) {
  return aText_.emplace_back(z).data();
}

// Call after every add. The model is rebuilt from scratch on each call, with one default cell per
// effect. Empty arrays become null. An add after build can reallocate a vector and leave the
// model's pointers stale until build is called again.
LevModel& ModelBuilder::build(uint8_t flags, uint8_t flags2) {
  aCell_.assign(aEffect_.size(), levelize::EffectCell{});
  model_ = LevModel{};
  model_.flags = flags;
  model_.flags2 = flags2;
  model_.classVarCount = static_cast<int32_t>(aClass_.size());
  model_.classVars = aClass_.empty() ? nullptr : aClass_.data();
  model_.contVarCount = static_cast<int32_t>(aCont_.size());
  model_.contVars = aCont_.empty() ? nullptr : aCont_.data();
  model_.glmEffectCount = static_cast<int32_t>(aEffect_.size());
  model_.glmEffects = aEffect_.empty() ? nullptr : aEffect_.data();
  model_.effectCells = aCell_.empty() ? nullptr : aCell_.data();
  model_.constructedCount = static_cast<int32_t>(aConstructed_.size());
  model_.constructedEffects = aConstructed_.empty() ? nullptr : aConstructed_.data();
  model_.lagSpecCount = static_cast<int32_t>(aLagSpec_.size());
  model_.lagSpecs = aLagSpec_.empty() ? nullptr : aLagSpec_.data();
  // Effects were created before model_ was filled, so each one's back pointer is set here, to the
  // builder's own model.
  for (effects::GlmEffect& effect : aEffect_) effect.model = &model_;
  model_.defaultOrder = effects::kOrderMixed;
  model_.defaultReference = effects::kReferenceLast;
  model_.separator = ' ';
  model_.nameLength = 20;
  return model_;
}

// The MemoryData must outlive every use of the input's callbacks.
void use_memory(levelize::LevelizeInput& input, MemoryData& data) {
  input.pUserData = &data;
  input.init = &memory_init;
  input.next = &memory_next;
  input.values = &memory_values;
}

// Each class value serves as both formatted and raw text. aNumber gets one 0 per class variable so
// the 'u' area can index it by model position.
Row text_row(std::vector<std::string> aClass, std::vector<double> aCont) {
  Row row;
  row.aText = aClass;
  row.aFormatted = std::move(aClass);
  row.aNumber.assign(row.aText.size(), 0.0);
  row.aCont = std::move(aCont);
  return row;
}

// The data source gets a pool of its own, and the input points at the source, the model and the
// installed callbacks.
MemoryInput::MemoryInput(LevModel& model, std::vector<Row> aRow) {
  source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
  input.pSource = &source;
  input.pModel = &model;
  data.aRow = std::move(aRow);
  use_memory(input, data);
}

// Copying is deleted, so the pool is released exactly once.
MemoryInput::~MemoryInput() {
  host::xmpoold(source.pPool);
}

// Setting iNext to i + 1 makes row i current without calling next; read(0) gives iNext 1 and row
// 0. zlevrgd then forms that observation's status.
int32_t MemoryInput::read(int i, double* y, double* w, double* f) {
  data.iNext = i + 1;
  return levelize::zlevrgd(&input, y, w, f);
}

// Pads on the left with blanks, so right("12", 5) gives "   12". A text at least nWidth long comes
// back unchanged.
std::string right(const std::string& zText, int nWidth) {
  if (static_cast<int>(zText.size()) >= nWidth) return zText;
  return std::string(static_cast<size_t>(nWidth) - zText.size(), ' ') + zText;
}

// mkdtemp replaces the trailing XXXXXX of the buffer in place and creates that folder.
TempFolder::TempFolder() {
  std::string zTemplate =
      (std::filesystem::temp_directory_path() / "vu-levelize-test-XXXXXX").string();
  zPath_ = mkdtemp(zTemplate.data());
}

// Removes the folder together with every file written into it.
TempFolder::~TempFolder() {
  std::filesystem::remove_all(zPath_);
}

void TempFolder::write(const std::string& zName, const std::string& zText) const {
  // Binary mode writes the bytes unchanged and replaces an existing file. The temporary stream
  // closes at the end of the statement.
  std::ofstream(std::filesystem::path(zPath_) / zName, std::ios::binary) << zText;
}

}  // namespace levtest
