// The row walk the DETAILS writers of several models share.

#include "sequential/details.h"

#include "effects/lev_model.h"

namespace sequential {

void write_column_rows(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  const effects::LevModel& model = rs.methods.levModelCurrent[v];
  // P is the stride between the store's slots: slot s holds parameter c at s P + c.
  const int64_t P = rs.methods.nParms[static_cast<size_t>(v)];
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    // Every design column, the intercept's included (e starts at 0), gets one row, and its
    // parameter index is c itself.
    for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
      rows.start_row(effect);
      rows.set_effect_levels(effect, c);
      rows.emit(c, P);
    }
  }
}

}  // namespace sequential
