/*
 * Gives a fresh run record its starting values: option defaults, byte sizes, blank-padded texts
 * and plot styles. Text fields are fixed-width and never NUL-terminated, so the two helpers fill
 * with spaces and copy only the text's bytes. Any length that goes with a text is stored beside
 * it.
 */
#include "frame/run_state.h"

#include <cstring>

namespace frame {

namespace {

template <size_t N>
void blank(char (&aField)[N]) {
  // Every byte becomes a space, so an unused field reads as N blanks.
  std::memset(aField, ' ', N);
}

// Copies a text into a blank-padded field.
template <size_t N>
void put_text(char (&aField)[N], const char* zText) {
  // The text must fit in N bytes. Blanking first pads it: "DF" in an 8-byte field gives D, F and
  // six blanks.
  blank(aField);
  std::memcpy(aField, zText, std::strlen(zText));
}

}  // namespace

void set_run_state_defaults(RunState& rs) {
  RunOptions& opt = rs.opt;
  opt.nameLen = 20;
  opt.nImputeGiven = 25;
  opt.nImpute = 25;
  opt.pctMissingMin = 5;
  opt.pctMissingMax = 50;
  opt.nIter = 100;
  opt.displayPattern = 2;
  opt.minMaxIter = 100;
  opt.singular = 1e-8;
  opt.alpha = 0.05;
  opt.bootstrapFraction = 0.75;
  opt.emMaxIter = 200;
  opt.initEmMaxIter = 200;
  opt.emConverge = 1e-4;
  opt.initEmConverge = 1e-4;
  put_text(opt.divisorKey, "DF");
  put_text(opt.divisorKeyCopy, "DF");
  blank(opt.transformNamesText);
  blank(opt.transformListText);

  rs.methods.mnarParmsCapacity = 5;

  RunRecords& rec = rs.rec;
  // 4 and 8 match the widths of int32_t and double.
  rec.intSize = 4;
  rec.doubleSizeA = 8;
  rec.doubleSizeB = 8;
  rec.numericLength = 8;

  RunOutput& out = rs.out;
  blank(out.headerTextA);
  blank(out.headerTextB);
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
  std::memcpy(plot.goutSpec.aCatalogBuffer, "GSEG", 4);
  // zCatalog points into this same GoutSpec, and nCapacity is the buffer's 32 bytes. Only nLen
  // marks where "GSEG" ends.
  plot.goutSpec.zCatalog = plot.goutSpec.aCatalogBuffer;
  plot.goutSpec.nCapacity = sizeof plot.goutSpec.aCatalogBuffer;
  plot.goutSpec.nLen = 4;
  blank(plot.acfTitle);
  blank(plot.timeplotTitle);
  put_text(plot.acfName, "VU");
  put_text(plot.timeplotName, "VU");
  // put_text stores no length, so each length is set to match the two-character name.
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
  plot.acfSymbolHeight = 1;
  plot.timeplotSymbolHeight = 1;
  plot.acfNeedleWidth = 1;
  plot.acfNeedleLine = 1;
  plot.acfRefWidth = 1;
  plot.acfRefLine = 1;
  plot.acfConfWidth = 1;
  plot.acfConfLine = 3;
  plot.timeplotConnectWidth = 1;
  plot.timeplotConnectLine = 1;
  plot.timeplotConnect = 1;
  plot.nLag = 20;
}

}  // namespace frame
