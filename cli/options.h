#pragma once
// The command line of `vu`: what it runs and the session's settings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/session.h"

namespace cli {

struct CommandLine {
  rt::SessionSettings settings;
  std::string zProgramPath;                 // "-" for standard input
  std::optional<std::string> zProgramText;  // -e TEXT
  std::string zLogPath;
  std::string zListingPath;
  // The listing goes to standard error: --html or --json goes to standard output and --listing
  // is not given.
  bool bListingToError = false;
  std::vector<std::pair<std::string, std::string>> aMacro;
  std::vector<std::pair<std::string, std::string>> aOption;
};

// Exit status of a usage error.
inline constexpr int kUsageError = 64;

// Parses argv. On --help or --version prints and returns {nullopt, 0}; on a usage error prints
// the reason and returns {nullopt, kUsageError}.
std::pair<std::optional<CommandLine>, int> parse_command_line(int argc, char** argv);

// Why the reports cannot be written beside the program `zProgram`: a report file that is a file of
// a data set the program reads or writes (as far as its text tells before it runs:
// rt::known_data_set_files), whether that file exists yet or not; empty when none is.
std::string report_data_set_fault(const CommandLine& line, std::string_view zProgram);

// Whether an output path is the file, pipe or device of this process's standard output.
bool is_standard_output(const std::string& zPath);

}  // namespace cli
