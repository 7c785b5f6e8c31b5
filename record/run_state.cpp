// The one record of a run: zero-filled and filled by set-up (`vupinit`), passed first to nearly
// every routine of the procedure, never freed before the host reclaims the step's pools. Defines
// what record/run_state.h declares.
#include "record/run_state.h"

#include <cstring>

#include "record/option_defaults.h"

namespace record {

namespace {

// Fills every one of the field's N bytes with blanks and writes no NUL. The fields are
// fixed-width, blank-padded texts whose length is the array size.
template <size_t N>
void blank(char (&aField)[N]) {
  std::memset(aField, ' ', N);
}

// Copies a text into a blank-padded field.
template <size_t N>
void put_text(char (&aField)[N], const char* zText) {
  // Blanks first so that the bytes after the text stay blank: "DF" into an 8-byte field gives D, F
  // and six blanks. No terminator is written.
  blank(aField);
  std::memcpy(aField, zText, std::strlen(zText));
}

}  // namespace

void set_run_state_defaults(RunState& rs) {
  const OptionDefaults& d = kOptionDefaults;
  RunOptions& opt = rs.opt;
  opt.nameLen = d.nameLen;
  // Both start at the same default. nImputeGiven keeps the stated number, while nImpute can later
  // be replaced per group.
  opt.nImputeGiven = d.nImpute;
  opt.nImpute = d.nImpute;
  opt.pctMissingMin = d.pctMissingMin;
  opt.pctMissingMax = d.pctMissingMax;
  opt.nIter = d.nIter;
  opt.displayPattern = d.displayPattern;
  opt.minMaxIter = d.minMaxIter;
  opt.singular = d.singular;
  opt.alpha = d.alpha;
  opt.bootstrapFraction = d.bootstrapFraction;
  opt.emMaxIter = d.emMaxIter;
  opt.initEmMaxIter = d.initEmMaxIter;
  opt.emConverge = d.emConverge;
  opt.initEmConverge = d.initEmConverge;
  // The copy gets the same text, so the two keys agree from the start.
  put_text(opt.divisorKey, "DF");
  put_text(opt.divisorKeyCopy, "DF");
  blank(opt.transformNamesText);
  blank(opt.transformListText);

  // Set-up relies on the record being zero-filled beforehand, so only non-zero values are stored
  // here. Arrays and pointers are not touched.
  rs.methods.mnarParmsCapacity = 5;

  RunRecords& rec = rs.rec;
  rec.intSize = 4;
  rec.doubleSize = 8;
  rec.doubleSizeCopy = 8;
  rec.numericLength = 8;

  RunOutput& out = rs.out;
  blank(out.headerBlank);
  blank(out.variableHeaderText);
  blank(out.weightLabelText);
  blank(out.freqLabelText);
  blank(out.weightVarName);
  blank(out.freqVarName);
  blank(out.typeText);
  RowBuffer& row = out.rowBuffer;
  blank(row.labelText);
  blank(row.nameText);
  blank(row.effectText);
  blank(row.groupText);
  blank(row.eventText);
  blank(row.valueText);
  blank(row.transformText);
  for (auto& aType : out.typeTexts) blank(aType);

  RunPlots& plot = rs.plot;
  blank(plot.goutSpec.aLibrary);
  // "GSEG" takes 4 of the 32 buffer bytes with no NUL, so nLen, not a terminator, marks its end.
  std::memcpy(plot.goutSpec.aCatalogBuffer, "GSEG", 4);
  // zCatalog points into this RunState's own buffer, so it is valid only for this object; a copied
  // RunState still points at the original's buffer.
  plot.goutSpec.zCatalog = plot.goutSpec.aCatalogBuffer;
  // This is the buffer size, 32, which bounds any catalog name GOUT= stores there.
  plot.goutSpec.nCapacity = sizeof plot.goutSpec.aCatalogBuffer;
  plot.goutSpec.nLen = 4;
  blank(plot.acfTitle);
  blank(plot.timeplotTitle);
  put_text(plot.acfName, "VU");
  put_text(plot.timeplotName, "VU");
  // Both lengths equal the two characters of "VU" written just above. The padding blanks are not
  // counted.
  plot.acfNameLength = 2;
  plot.timeplotNameLength = 2;
  put_text(plot.acfSymbol, "STAR");
  put_text(plot.timeplotSymbol, "POINT");
  blank(plot.acfFrameColour);
  blank(plot.timeplotFrameColour);
  put_text(plot.acfSymbolColour, "BLACK");
  put_text(plot.acfRefColour, "BLACK");
  put_text(plot.acfConfColour, "BLACK");
  put_text(plot.acfNeedleColour, "BLACK");
  put_text(plot.timeplotSymbolColour, "BLACK");
  put_text(plot.timeplotConnectColour, "BLACK");
  plot.acfSymbolHeight = d.symbolHeight;
  plot.timeplotSymbolHeight = d.symbolHeight;
  plot.acfNeedleWidth = d.needleWidth;
  // A literal 1 is used where the other line styles take their values from the option defaults.
  plot.acfNeedleLine = 1;
  plot.acfRefWidth = d.refWidth;
  plot.acfRefLine = d.refLine;
  plot.acfConfWidth = d.confWidth;
  plot.acfConfLine = d.confLine;
  plot.timeplotConnectWidth = d.connectWidth;
  plot.timeplotConnectLine = d.connectLine;
  plot.timeplotConnect = 1;
  plot.nLag = d.nLag;
}

}  // namespace record
