// The default data-access readers: init, next and values callbacks over the host data set of an
// input's data source, installed by the driver (zlevrgi), the observation reader (zlevrgd) and
// zlevseci into empty callback slots. Values come through two value-access descriptors, one
// with the formatted class values and one without, built on first use.

#include "levelize/readers.h"

#include <algorithm>
#include <cstring>

#include "host/data.h"
#include "host/message_names.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/support.h"
#include "numeric/utilities.h"
#include "record/bridge.h"

namespace levelize {

namespace {

// The request block of xopnt and xoget: 224 bytes, of which the host reads the first fields.
struct WideRequest {
  host::DataRequest request;
  // The 112 reserved bytes pad the block to the 224 bytes the static_assert checks; each use
  // value-initializes the whole block, so they reach the host zeroed.
  uint8_t reserved[112];
};
static_assert(sizeof(WideRequest) == 224);

// An extra slot counts only when both the variable and its descriptor are present. layout_of and
// build_descriptor both test through this helper, so the offsets reserved and the fields defined
// always agree.
const LevVariable* extra(const LevelizeInput& input, int i) {
  const LevVariable* pVar = input.apExtra[i];
  return pVar != nullptr && pVar->descriptor != nullptr ? pVar : nullptr;
}

// Where each part of an observation lies in a descriptor's record (byte offsets; -1 absent).
struct RecordLayout {
  // Continuous values open the record at offset 0. The fields defaulting to -1 stay absent unless
  // layout_of places them; weight, freq and raw are always placed.
  int64_t cont = 0;
  int64_t extra2 = -1;
  int64_t response = 0;
  int64_t extra1 = -1;
  int64_t extra3 = -1;
  int64_t formatted = -1;
  int64_t weight = 0;
  int64_t freq = 0;
  int64_t raw = 0;
  int64_t length = 0;
};

// Offsets grow in a fixed order: continuous, extra 1, responses, extra 0, extra 2, formatted class
// values, weights, frequency, raw class values. For example, with 2 continuous variables, only
// extra 1 present, 1 response, no weights and one character class variable of length 5 (plain),
// the offsets are cont 0, extra2 16, response 24, weight 32, freq 40, raw 48, and length 53.
RecordLayout layout_of(const LevelizeInput& input, bool bFormatted) {
  const LevModel& model = *input.pModel;
  RecordLayout layout;
  // Negative counts are clamped to zero so they cannot pull offsets backwards.
  int64_t at = 8 * static_cast<int64_t>(std::max(model.contVarCount, 0));
  if (extra(input, 1) != nullptr) {
    layout.extra2 = at;
    at += 8;
  }
  layout.response = at;
  at += 8 * static_cast<int64_t>(std::max(input.nResponse, 0));
  if (extra(input, 0) != nullptr) {
    layout.extra1 = at;
    at += 8;
  }
  if (extra(input, 2) != nullptr) {
    layout.extra3 = at;
    at += 8;
  }
  if (bFormatted) {
    layout.formatted = at;
    for (int k = 0; k < model.classVarCount; ++k) at += model.classVars[k].width;
  }
  layout.weight = at;
  // There is one 8-byte slot per weight variable, and always at least one. The frequency offset
  // therefore stays the same whether or not weights exist.
  at += 8 * static_cast<int64_t>(input.aWeight != nullptr ? std::max(input.nWeight, 1) : 1);
  layout.freq = at;
  at += 8;
  layout.raw = at;
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    // A numeric class value takes 8 bytes and a character one takes its descriptor length.
    // build_descriptor and copy_raw_values walk the variables in this same order.
    at += is_numeric(var) ? 8 : var.descriptor->length;
  }
  layout.length = at;
  return layout;
}

// Defines a number field of variable `var` at `offset` (nothing without descriptor).
void define_number(host::Handle descriptor, const LevVariable* pVar, int64_t offset) {
  // Character variables and variables without a descriptor get no number field, yet their offsets
  // stay reserved by layout_of.
  if (pVar == nullptr || pVar->descriptor == nullptr || !is_numeric(*pVar)) return;
  host::xvgetd(descriptor, pVar->descriptor->varNumber, offset, nullptr, 8, host::kValueRaw, 0, 0);
}

// Builds one descriptor and its record buffer (host general pool, replacing an earlier one).
void build_descriptor(LevelizeInput& input, bool bFormatted) {
  LevDataSource& source = *input.pSource;
  LevModel& model = *input.pModel;
  const RecordLayout layout = layout_of(input, bFormatted);
  host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
  char*& pRecord = bFormatted ? source.pFormattedRecord : source.pPlainRecord;
  int64_t& nRecord = bFormatted ? source.nFormattedRecord : source.nPlainRecord;
  // The earlier buffer is released before the new zero-filled one is taken, so rebuilding a
  // descriptor replaces its record rather than adding a second one.
  pool_release(pGeneral, pRecord);
  pRecord = pool_array<char>(pGeneral, layout.length, kZeroFill);
  nRecord = layout.length;

  const int nClass = std::max(model.classVarCount, 0);
  // The field count starts with four extra slots and drops one for each of the first two extras
  // that is absent. When formatted, each class variable is counted twice, once for its formatted
  // value and once for its raw value.
  int nField = std::max(model.contVarCount, 0) + std::max(input.nResponse, 0) +
               std::max(input.nWeight, 0) + (bFormatted ? 2 : 1) * nClass + 4;
  if (extra(input, 1) == nullptr) --nField;
  if (extra(input, 0) == nullptr) --nField;
  host::Handle& descriptor = bFormatted ? source.formattedDescriptor : source.plainDescriptor;
  // A nonzero status from xvgeti ends the build before any field is defined. The record buffer
  // stays allocated, and read_record still tests the descriptor handle.
  if (host::xvgeti(source.dataSet, nField, &descriptor) != 0) return;

  for (int j = 0; j < model.contVarCount; ++j) {
    define_number(descriptor, &model.contVars[j], layout.cont + 8 * int64_t{j});
  }
  define_number(descriptor, extra(input, 1), layout.extra2);
  for (int i = 0; i < input.nResponse; ++i) {
    define_number(descriptor, &input.aResponse[i], layout.response + 8 * int64_t{i});
  }
  define_number(descriptor, extra(input, 0), layout.extra1);
  define_number(descriptor, extra(input, 2), layout.extra3);
  int64_t at = layout.formatted;
  for (int k = 0; k < nClass; ++k) {
    LevVariable& var = model.classVars[k];
    // The width check runs before the plain build skips the formatted fields. As a result,
    // whichever descriptor is built first issues the warning, and widthWarned keeps it to once per
    // variable.
    if (var.widthWarned == 0 && own_format_width(var) > var.width) warn_width(var);
    if (!bFormatted) continue;
    if (var.descriptor != nullptr) {
      host::xffile(source.dataSet, 70, &var.descriptor->varNumber, 1);
      host::xvgetd(descriptor, var.descriptor->varNumber, at, nullptr, var.width,
                   host::kValueFormatted, 0, 0);
    }
    // The offset advances by the width even without a descriptor, so later formatted values stay
    // where layout_of put them.
    at += var.width;
  }
  if (input.aWeight != nullptr) {
    for (int i = 0; i < input.nWeight; ++i) {
      define_number(descriptor, &input.aWeight[i], layout.weight + 8 * int64_t{i});
    }
  }
  define_number(descriptor, input.pFreq, layout.freq);
  at = layout.raw;
  for (int k = 0; k < nClass; ++k) {
    const LevVariable& var = model.classVars[k];
    if (is_numeric(var)) {
      define_number(descriptor, &var, at);
      at += 8;
    } else {
      host::xvgetd(descriptor, var.descriptor->varNumber, at, nullptr, var.descriptor->length,
                   host::kValueRaw, 0, 0);
      at += var.descriptor->length;
    }
  }
  host::xvgete(descriptor);
}

// memcpy is used because offsets after formatted or text fields need not be multiples of 8.
double number_at(const char* pRecord, int64_t offset) {
  double value = 0;
  std::memcpy(&value, pRecord + offset, sizeof value);
  return value;
}

}  // namespace

// The variable's own message set and number are used only when both are nonzero; otherwise the
// default width message is used. Setting widthWarned stops build_descriptor from repeating the
// warning.
void warn_width(LevVariable& var) {
  int nName = 0;
  const char* pName = variable_name(var, &nName);
  const bool bOwn = var.warnSet != 0 && var.warnNumber != 0;
  record::log_message(bOwn ? var.warnSet : msg::levels::kSet,
                      bOwn ? var.warnNumber : msg::levels::kFormattedValuesVariableLonger,
                      {host::MsgArg::name(pName, nName), host::MsgArg::integer(var.width)});
  var.widthWarned = 1;
}

// Returns 1 while the handle holds a current record and 0 otherwise, including when there is no
// data set. By-group data sets go through xybyget and answer by pByRecord. For other data sets,
// the reader routine's status is stored. A message is issued when the status is nonzero, or when
// the set reports everything, but only if the routine left the report flag set.
int next_observation(host::Handle dataSet) {
  if (dataSet == 0) return 0;
  auto* pHandle = reinterpret_cast<host::DataSetRecord*>(dataSet);
  host::DataRequest block{};
  block.dataSet = dataSet;
  block.code = host::kRequestNext;
  block.flags = host::kRequestReport;
  if ((pHandle->flags & host::kDataSetByGroups) != 0) {
    host::xybyget(&block);
    return pHandle->pByRecord != nullptr ? 1 : 0;
  }
  const int status = pHandle->pReader->routine(&block);
  pHandle->status = status;
  const bool bReport = (block.flags & host::kRequestReport) != 0;
  if ((status != 0 || (pHandle->flags & host::kDataSetReportAll) != 0) && bReport) {
    host::xofprc(&block, status, 1);
  }
  // Only a successful read that keeps the report flag counts an observation and moves pCurrent to
  // the new record.
  if (status == 0 && (block.flags & host::kRequestReport) != 0) {
    ++pHandle->nObsRead;
    pHandle->pCurrent = block.pRecord;
  }
  return pHandle->pCurrent != nullptr ? 1 : 0;
}

// Returns 1 when xbyrwnd gives a nonzero result, 0 otherwise.
int GetInit(LevelizeInput* pInput) {
  return host::xbyrwnd(pInput->pSource->dataSet, 66) != 0 ? 1 : 0;
}

// Opens the data set at its first record through the wide block and returns 0 whatever xopnt does.
int GetInitAcrossBy(LevelizeInput* pInput) {
  WideRequest block{};
  block.request.dataSet = pInput->pSource->dataSet;
  block.request.code = host::kRequestFirst;
  host::xopnt(&block.request);
  return 0;
}

// A null source passes handle 0, which next_observation answers with 0.
int GetNext(LevelizeInput* pInput) {
  return next_observation(pInput->pSource != nullptr ? pInput->pSource->dataSet : 0);
}

// Returns 1 when xoget gives status 0, and 0 otherwise or when there is no source or data set.
int GetNextAcrossBy(LevelizeInput* pInput) {
  if (pInput->pSource == nullptr || pInput->pSource->dataSet == 0) return 0;
  WideRequest block{};
  block.request.dataSet = pInput->pSource->dataSet;
  block.request.code = host::kRequestNext;
  return host::xoget(&block.request) == 0 ? 1 : 0;
}

namespace {

// The out-areas a request string names, in its order: z continuous values, c formatted class
// values (which asks for the formatted record), u raw numbers and b raw texts of the class
// variables, y responses, w weight, f frequency.
struct ValueRequest {
  double* aCont = nullptr;
  char** azClass = nullptr;
  double* aRawNumeric = nullptr;
  LevRawText* aRawText = nullptr;
  double* aY = nullptr;
  double* pW = nullptr;
  double* pF = nullptr;
  // Starts from the input's wish for formatted values and becomes true when the request contains
  // c.
  bool bFormatted = false;
};

// Each known letter takes the next aOut entry, in order, and unknown letters take none. With
// "zqy", for example, aCont gets aOut[0] and aY gets aOut[1]. A repeated letter keeps the later
// pointer but uses up an entry. A null request leaves every area null.
ValueRequest parse_request(const char* zRequest, void* const* aOut, bool bFormatted) {
  ValueRequest req;
  req.bFormatted = bFormatted;
  int iOut = 0;
  for (const char* p = zRequest; p != nullptr && *p != '\0'; ++p) {
    switch (*p) {
      case 'z':
        req.aCont = static_cast<double*>(aOut[iOut++]);
        break;
      case 'c':
        req.azClass = static_cast<char**>(aOut[iOut++]);
        req.bFormatted = true;
        break;
      case 'u':
        req.aRawNumeric = static_cast<double*>(aOut[iOut++]);
        break;
      case 'b':
        req.aRawText = static_cast<LevRawText*>(aOut[iOut++]);
        break;
      case 'y':
        req.aY = static_cast<double*>(aOut[iOut++]);
        break;
      case 'w':
        req.pW = static_cast<double*>(aOut[iOut++]);
        break;
      case 'f':
        req.pF = static_cast<double*>(aOut[iOut++]);
        break;
      default:
        break;
    }
  }
  return req;
}

// Reads the current observation into the formatted or the plain record (its descriptor made on
// first use): the record, or null when there is none.
char* read_record(LevelizeInput& input, bool bFormatted) {
  LevDataSource& source = *input.pSource;
  // The plain descriptor is always built, even when only the formatted one is read, so both exist
  // after a formatted request.
  if (bFormatted && source.formattedDescriptor == 0) build_descriptor(input, true);
  if (source.plainDescriptor == 0) build_descriptor(input, false);
  const host::Handle descriptor = bFormatted ? source.formattedDescriptor : source.plainDescriptor;
  char* pRecord = bFormatted ? source.pFormattedRecord : source.pPlainRecord;
  if (descriptor == 0 || pRecord == nullptr) return nullptr;
  auto* pAccess = reinterpret_cast<host::AccessDescriptor*>(descriptor);
  if (pAccess->ownRoutine != nullptr) {
    // A descriptor's own routine fills the record when set; otherwise xyvget does. Each call
    // overwrites the previous observation in the shared buffer.
    pAccess->ownRoutine(pAccess, pRecord);
  } else {
    host::xyvget(descriptor, pRecord);
  }
  return pRecord;
}

// The continuous values, the extra values and the responses of the record.
void copy_numbers(LevelizeInput& input, const ValueRequest& req, const char* pRecord,
                  const RecordLayout& layout) {
  const LevModel& model = *input.pModel;
  if (req.aCont != nullptr) {
    for (int j = 0; j < model.contVarCount; ++j) {
      req.aCont[j] = number_at(pRecord, layout.cont + 8 * int64_t{j});
    }
  }
  // The extra values land in input.aExtraValue whenever their fields exist, whatever the request
  // asked for.
  if (layout.extra2 >= 0) input.aExtraValue[1] = number_at(pRecord, layout.extra2);
  if (req.aY != nullptr) {
    for (int i = 0; i < input.nResponse; ++i) {
      req.aY[i] = number_at(pRecord, layout.response + 8 * int64_t{i});
    }
  }
  if (layout.extra1 >= 0) input.aExtraValue[0] = number_at(pRecord, layout.extra1);
  if (layout.extra3 >= 0) input.aExtraValue[2] = number_at(pRecord, layout.extra3);
}

// The formatted class values of the record into the areas the caller gave.
void copy_formatted(const LevModel& model, char* const* azClass, const char* pRecord, int64_t at) {
  for (int k = 0; k < model.classVarCount; ++k) {
    const int w = model.classVars[k].width;
    if (azClass[k] != nullptr) std::memcpy(azClass[k], pRecord + at, static_cast<size_t>(w));
    at += w;
  }
}

// The mean of the weight variables, missing when one is.
double mean_weight(const LevelizeInput& input, const char* pRecord, int64_t at) {
  // For example, weights 2 and 4 give 3, and any missing weight makes the result missing. GetVals
  // sets nWeight to at least 1 when weights exist, so the division has a nonzero divisor.
  double sum = 0;
  for (int i = 0; i < input.nWeight; ++i) {
    const double value = number_at(pRecord, at + 8 * int64_t{i});
    if (is_missing(value)) return numeric::kHostMissing;
    sum += value;
  }
  return is_missing(sum) ? sum : sum / input.nWeight;
}

// The raw class values of the record: numbers into aRawNumeric, texts into the areas of
// aRawText, each in its kind's order.
void copy_raw_values(const LevModel& model, const ValueRequest& req, const char* pRecord,
                     int64_t at) {
  // Numbers and texts keep separate counters. Class variables numeric, character, numeric
  // therefore fill aRawNumeric[0], aRawText[0] and aRawNumeric[1].
  int iNumeric = 0;
  int iCharacter = 0;
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    if (is_numeric(var)) {
      if (req.aRawNumeric != nullptr) req.aRawNumeric[iNumeric] = number_at(pRecord, at);
      ++iNumeric;
      at += 8;
      continue;
    }
    const int n = var.descriptor->length;
    // A text entry with a null pText is not written, but its counter still advances so later texts
    // stay matched.
    if (req.aRawText != nullptr && req.aRawText[iCharacter].pText != nullptr) {
      std::memcpy(req.aRawText[iCharacter].pText, pRecord + at, static_cast<size_t>(n));
    }
    ++iCharacter;
    at += n;
  }
}

}  // namespace

int GetVals(LevelizeInput* pInput, const char* zRequest, void* const* aOut) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  const ValueRequest req = parse_request(zRequest, aOut, input.bFormattedWanted != 0);
  // nWeight is settled before the record is read, so the layout built into the descriptor and the
  // one recomputed below use the same weight count.
  if (input.aWeight == nullptr) {
    input.nWeight = 0;
  } else if (input.nWeight == 0) {
    input.nWeight = 1;
  }
  const char* pRecord = read_record(input, req.bFormatted);
  // Returns 1 whether or not a record was read; the out-areas are left untouched when there is
  // none.
  if (pRecord == nullptr) return 1;

  // The layout is recomputed with the same bFormatted choice used to read, so the offsets match
  // the record just filled.
  const RecordLayout layout = layout_of(input, req.bFormatted);
  copy_numbers(input, req, pRecord, layout);
  if (req.bFormatted && req.azClass != nullptr) {
    copy_formatted(model, req.azClass, pRecord, layout.formatted);
  }
  if (req.pW != nullptr && input.aWeight != nullptr) {
    *req.pW = mean_weight(input, pRecord, layout.weight);
  }
  if (req.pF != nullptr && input.pFreq != nullptr) *req.pF = number_at(pRecord, layout.freq);
  copy_raw_values(model, req, pRecord, layout.raw);
  return 1;
}

}  // namespace levelize
