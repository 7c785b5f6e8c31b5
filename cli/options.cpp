#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "host/text.h"
#include "runtime/data/table.h"

namespace cli {

namespace {

// NAME=VALUE into its two halves; nullopt when there is no '=' or no name.
std::optional<std::pair<std::string, std::string>> split_assignment(const std::string& z) {
  const size_t iEq = z.find('=');
  if (iEq == std::string::npos || iEq == 0) return std::nullopt;
  return std::pair{z.substr(0, iEq), z.substr(iEq + 1)};
}

}  // namespace

std::pair<std::optional<CommandLine>, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"vu: runs programs of multiple-imputation procedure steps.", "vu"};
  app.set_version_flag("--version", std::string("vu ") + VU_VERSION);
  CommandLine line;
  std::vector<std::string> aLib;
  std::vector<std::string> aSet;
  std::vector<std::string> aOpt;
  std::string zGraphics = "template";
  std::string zText;
  app.add_option("program", line.zProgramPath, "program file, or - for standard input");
  auto* pText = app.add_option("-e", zText, "program text to run");
  app.add_option("--lib", aLib, "library NAME=DIR (repeatable)");
  app.add_option("--user", line.settings.zUserLibrary, "folder of one-level data set names");
  app.add_option("--work", line.settings.zWorkFolder, "folder for utility files (kept)");
  app.add_option("--log", line.zLogPath, "log file (default: standard error)");
  app.add_option("--listing", line.zListingPath, "listing file (default: standard output)");
  app.add_option("--html", line.settings.zHtmlPath, "HTML output file");
  app.add_option("--json", line.settings.zJsonPath, "JSON output of every displayed table");
  app.add_option("--graphics", zGraphics, "template, device or off")
      ->check(CLI::IsMember({"template", "device", "off"}));
  app.add_option("--set", aSet, "macro variable NAME=VALUE (repeatable)");
  app.add_option("--option", aOpt, "system option NAME=VALUE (repeatable)");
  app.add_option("--module", line.settings.zModulePath, "procedure module to load");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return {std::nullopt, code == 0 ? 0 : kUsageError};
  }
  auto usage = [](const std::string& zWhy) {
    std::cerr << "vu: " << zWhy << "\nRun 'vu --help' for the options.\n";
    return std::pair<std::optional<CommandLine>, int>{std::nullopt, kUsageError};
  };
  if (pText->count() > 0) line.zProgramText = zText;
  if (line.zProgramText && !line.zProgramPath.empty()) {
    return usage("give a program file or -e TEXT, not both");
  }
  if (!line.zProgramText && line.zProgramPath.empty()) return usage("no program to run");
  for (const auto& z : aLib) {
    auto pair = split_assignment(z);
    if (!pair || pair->second.empty()) return usage("--lib takes NAME=DIR, not '" + z + "'");
    if (!host::is_plain_name(pair->first)) {
      return usage("--lib NAME is a name of letters, digits and '_', not '" + pair->first + "'");
    }
    line.settings.aLibrary[host::upper(pair->first)] = pair->second;
  }
  for (const auto& z : aSet) {
    auto pair = split_assignment(z);
    if (!pair) return usage("--set takes NAME=VALUE, not '" + z + "'");
    if (!host::is_plain_name(pair->first)) {
      return usage("--set NAME is a name of letters, digits and '_', not '" + pair->first + "'");
    }
    line.aMacro.push_back(*pair);
  }
  for (const auto& z : aOpt) {
    auto pair = split_assignment(z);
    if (!pair) return usage("--option takes NAME=VALUE, not '" + z + "'");
    line.aOption.push_back(*pair);
  }
  line.settings.graphics = zGraphics == "device" ? rt::GraphicsMode::kDevice
                           : zGraphics == "off"  ? rt::GraphicsMode::kOff
                                                 : rt::GraphicsMode::kTemplate;
  return {std::move(line), 0};
}

}  // namespace cli
