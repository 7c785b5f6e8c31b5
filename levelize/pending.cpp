// The entries of the levelization's stages that other parts of the library build. Until they
// land, each answers with the path the procedure's own models take: the level pass and the
// effect-tuple pass stay on the calling thread, models have no parameter names, and the fit
// part gets no operations. A request that needs a missing stage writes message 661/215 instead
// of pretending.

#include "levelize/pending.h"

#include "frame/bridge.h"
#include "host/types.h"

namespace levelize {

namespace {

void not_available(const char* zWhat) {
  frame::log_message(661, 215, {host::MsgArg::text(zWhat)});
}

}  // namespace

int zlevEftVarLevNames(LevelizeInput*, int, const int32_t*) {
  return 0;
}

int zlevLevelsAll(LevelizeInput*, int, const int32_t*) {
  return 0;
}

int zlevParmName(LevelizeInput*, int, const int32_t*) {
  not_available("Parameter names of design columns");
  return 0;
}

}  // namespace levelize
