// Test support of the constructed effects: records as an EFFECT statement would give them, on a
// model built directly, levelized over in-memory observations. Defines what
// levelize/test_support_constructed.h declares.
#include "levelize/test_support_constructed.h"

#include "host/services.h"
#include "numeric/utilities.h"

namespace levtest {

// The statement name and statement variable count mirror the name and continuous count. The name
// and both lists are kept by the builder, so the record's pointers live as long as it does.
effects::ConstructedEffect constructed(ModelBuilder& builder, int type, const std::string& zName,
                                       std::vector<int32_t> aCont, std::vector<int32_t> aClass) {
  effects::ConstructedEffect ce{};
  ce.type = type;
  ce.name = builder.keep_text(zName);
  ce.nameLength = static_cast<int32_t>(zName.size());
  ce.statementName = ce.name;
  ce.statementNameLength = ce.nameLength;
  ce.contCount = static_cast<int32_t>(aCont.size());
  ce.contList = builder.keep(std::move(aCont));
  ce.statementVarCount = ce.contCount;
  ce.classCount = static_cast<int32_t>(aClass.size());
  ce.classList = builder.keep(std::move(aClass));
  ce.firstPart = 1;
  ce.separator = ' ';
  return ce;
}

// Both bounds are the host's missing value, which the header describes as no limits.
effects::SplineSpec spline_spec(int basis, int method) {
  effects::SplineSpec s{};
  s.basis = basis;
  s.knotMethod = method;
  s.degree = 3;
  s.knotCount = 3;
  s.polynomialPart = 0;
  s.lowerBound = numeric::kHostMissing;
  s.upperBound = numeric::kHostMissing;
  return s;
}

// read(i) makes row i current and yields its status. zlevrgx then fills a design row of the
// model's columnCount entries, so columnCount must already be set on the model.
std::vector<double> MemoryRun::row(int i, int32_t* pStatus) {
  const int32_t status = read(i);
  if (pStatus != nullptr) *pStatus = status;
  std::vector<double> aRow(static_cast<size_t>(input.pModel->columnCount));
  levelize::zlevrgx(&input, nullptr, nullptr, aRow.data());
  return aRow;
}

// Like text_row, plus the frequency and weight of the observation.
Row obs(std::vector<double> aCont, const std::vector<std::string>& aClass, double f, double w) {
  Row row;
  row.aCont = std::move(aCont);
  row.aFormatted = aClass;
  row.aText = aClass;
  row.aNumber.assign(aClass.size(), 0.0);
  row.f = f;
  row.w = w;
  return row;
}

}  // namespace levtest
