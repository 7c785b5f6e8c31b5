#pragma once
// Device-graphics trace and autocorrelation plots of the MCMC chains (`--graphics device`).

namespace record {
struct RunState;
}

namespace plots {

// Draws every requested trace and autocorrelation plot of the BY group as a catalog segment (one
// graph record for the group, one graph per plot and output template) and leaves the record in
// rs.plot.graphRecord, releasing the record of an earlier group first. A plot that cannot be
// drawn writes its note (661/371, 372, 374 to 377) and raises the return code to 4; the next
// plot is tried. Returns 0.
int vuphgrf(record::RunState& rs);

}  // namespace plots
