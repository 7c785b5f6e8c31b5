#pragma once
// The procedure driver: one run from xinit to the host's exit service.

namespace frame {

// Runs one procedure step. Ends through the host's exit service with the run's return code.
void run_procedure();

}  // namespace frame
