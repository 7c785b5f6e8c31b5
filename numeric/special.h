#pragma once
// Special functions for the module under their names of `numeric`: they live in `host/special.h`
// (the small library `vu_stats`), shared with the host, whose `vu pool` tables use them.

#include "host/special.h"

namespace numeric {

using host::BetaIntegrand;
using host::BetaIntegrandRecord;
using host::kLogBetaInvalid;
using host::kLogGammaInvalid;
using host::zferf;
using host::zferfc;
using host::zibeta;
using host::zlbeta;
using host::zlbetaMV;
using host::zlgamma;
using host::zlgammaMV;
using host::zlgbern;
using host::zln1px;
using host::zlnSumOfExp;

}  // namespace numeric
