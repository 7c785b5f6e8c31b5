#pragma once
// Private to the levelization: the default data-access readers, which read the host data set
// of the input's data source when the caller installs no callbacks of its own.

#include "host/types.h"
#include "levelize/levelize.h"

namespace levelize {

// Rewinds to the start of the current BY group (xbyrwnd code 66); 1 when the host refuses.
int GetInit(LevelizeInput* pInput);
// Positions at the first observation regardless of BY groups (xopnt); 0.
int GetInitAcrossBy(LevelizeInput* pInput);
// The next observation of the current BY group: 1 read, 0 at the end or without a data set.
int GetNext(LevelizeInput* pInput);
// The next observation regardless of BY groups: 1 read, 0 after the last.
int GetNextAcrossBy(LevelizeInput* pInput);
// The values callback over the data set's current observation (letter protocol); 1.
int GetVals(LevelizeInput* pInput, const char* zRequest, void* const* aOut);

// The next observation of a data set's current BY group through its handle (what GetNext
// does); 1 when the handle then has a current observation.
int next_observation(host::Handle dataSet);

// Message 172/14 (or the variable's own message) once per variable: its own formatted width
// exceeds the width it is levelized in. Sets its width-warned flag.
void warn_width(LevVariable& var);

}  // namespace levelize
