#pragma once
// The command line of `vu`: what it runs and the session's settings.

#include <optional>
#include <string>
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
  std::vector<std::pair<std::string, std::string>> aMacro;
  std::vector<std::pair<std::string, std::string>> aOption;
};

// Exit status of a usage error.
inline constexpr int kUsageError = 64;

// Parses argv. On --help or --version prints and returns {nullopt, 0}; on a usage error prints
// the reason and returns {nullopt, kUsageError}.
std::pair<std::optional<CommandLine>, int> parse_command_line(int argc, char** argv);

}  // namespace cli
