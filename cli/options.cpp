// The command line of `vu`: what it runs and the session's settings. Defines what cli/options.h
// declares.
#include "cli/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "host/text.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/system_options.h"
#include "runtime/data/table.h"
#include "runtime/run/program.h"

namespace cli {

namespace {

// NAME=VALUE into its two halves; nullopt when there is no '=' or no name.
std::optional<std::pair<std::string, std::string>> split_assignment(const std::string& z) {
  const size_t iEq = z.find('=');
  if (iEq == std::string::npos || iEq == 0) return std::nullopt;
  return std::pair{z.substr(0, iEq), z.substr(iEq + 1)};
}

// The help's footer begins with the exit statuses of `vu` and ends with the system options.
constexpr char kHelpFooter[] = R"(Exit status:
  0   every step ended with return code 0 or 4 (warnings)
  1   a step ended with return code 112 (a BY group or the step could not be done)
  2   a step was ended by an exit code, the program had an error outside its steps, or the log
      or listing could not be written
  3   under --strict (STRICT=1), a WARNING was written and nothing above applies
  64  a usage error (the command line)
  128 + the signal's number: stopped by SIGTERM (143), SIGINT (130) or SIGHUP (129)
)";

constexpr char kHelpOptions[] = R"(System options (--option NAME=VALUE, or the OPTIONS statement):
  SORTSIZE  memory for a sort: a whole number of bytes, or with K, M or G
  THREADS   1 to use threads, 0 not to
  CPUCOUNT  how many threads at most: a whole number from 1 to 1024
  DEBUG     trace words: SYN (the statement parse), SEM (its semantic actions)
  STRICT    1: a WARNING written while it is 1 makes the exit status 3 (--strict); 0 not
)";

// The folder of the user's documents: PREFIX/share/doc/vu beside an installed `vu`
// (PREFIX/lib/vu/vu), else docs/ of the source tree, which the build tree's `vu` is run from.
std::string docs_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed =
        exe.parent_path().parent_path().parent_path() / "share" / "doc" / "vu";
    if (std::filesystem::is_regular_file(installed / "reference.md", ec)) {
      return installed.lexically_normal().string();
    }
  }
  return "docs";
}

// The help's footer: exit statuses, the exit codes of a step with their meanings, the options.
std::string help_footer() {
  std::string z = kHelpFooter;
  z += "Exit codes a step can end with (the log's last line names it):\n";
  for (const rt::ExitCodeMeaning& m : rt::kExitCodeMeanings) {
    z += "  " + std::to_string(m.code);
    z.append(6 - std::to_string(m.code).size(), ' ');
    z += m.zMeaning;
    z += '\n';
  }
  const std::string zDocs = docs_folder();
  z += kHelpOptions;
  z += "vu pool --help: the parts of a study run as array-job shares stacked and pooled.\n";
  return z + "Every statement and option of a program: " + zDocs +
         "/reference.md; worked tasks: " + zDocs + "/cookbook.md.\n";
}

// Why a system option value is not valid; empty when it is.
std::string option_fault(const std::string& zName, const std::string& zValue) {
  if (!rt::known_option(zName)) {
    return "the system option " + zName +
           " is not known: the system options are SORTSIZE, THREADS, CPUCOUNT, DEBUG and STRICT";
  }
  return rt::option_value_fault(zName, zValue);
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// The values of the options that are checked, or turned into settings, after the parse.
struct RawOptions {
  std::vector<std::string> aLib;
  std::vector<std::string> aSet;
  std::vector<std::string> aOpt;
  std::string zGraphics = "template";
  std::string zGraphFormat = "svg";
  std::string zText;
  bool bStrict = false;
};

// Declares the program and every option of `vu` on `app`, each bound to its place in `line` or
// `raw`; returns the -e option (whether it was given tells an empty text from none).
CLI::Option* declare_options(CLI::App& app, CommandLine& line, RawOptions& raw) {
  app.add_option("program", line.zProgramPath, "program file, or - for standard input");
  auto* pText = app.add_option("-e", raw.zText, "program text to run");
  // The repeatable flags take one value each time: the program name that follows is never theirs.
  app.add_option("--lib", raw.aLib, "library NAME=DIR (repeatable)")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--user", line.settings.zUserLibrary, "folder of one-level data set names");
  app.add_option("--work", line.settings.zWorkFolder, "folder for utility files (kept)");
  app.add_option("--log", line.zLogPath, "log file (default: standard error)");
  app.add_option("--listing", line.zListingPath,
                 "listing file (default: standard output; standard error when --html or --json "
                 "goes to standard output)");
  app.add_option("--html", line.settings.zHtmlPath, "HTML output file (- for standard output)");
  app.add_option("--json", line.settings.zJsonPath,
                 "JSON output of every displayed table (- for standard output)");
  app.add_option("--graphics", raw.zGraphics, "template, device or off")
      ->check(CLI::IsMember({"template", "device", "off"}));
  app.add_option("--graphs", line.settings.zGraphFolder,
                 "folder of the graph files (default: the folder of the --html report, else "
                 "the current folder)");
  app.add_option("--graph-format", raw.zGraphFormat, "svg or png graph files")
      ->check(CLI::IsMember({"svg", "png"}));
  app.add_option("--set", raw.aSet, "macro variable NAME=VALUE (repeatable)")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--option", raw.aOpt, "system option NAME=VALUE (repeatable)")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--module", line.settings.zModulePath, "procedure module to load");
  app.add_flag("--strict", raw.bStrict,
               "exit with status 3 when a WARNING is written (the system option STRICT=1)");
  return pText;
}

// Why the program to run (one file or -e TEXT) or the --user folder is not usable; empty when
// they are.
std::string program_fault(const CommandLine& line) {
  if (line.zProgramText && !line.zProgramPath.empty()) {
    return "give a program file or -e TEXT, not both";
  }
  if (!line.zProgramText && line.zProgramPath.empty()) return "no program to run";
  std::error_code ec;
  if (!line.zProgramText && line.zProgramPath != "-" &&
      std::filesystem::is_directory(line.zProgramPath, ec)) {
    return "the program " + line.zProgramPath + " is a folder, not a file";
  }
  if (!line.settings.zUserLibrary.empty() &&
      !std::filesystem::is_directory(line.settings.zUserLibrary, ec)) {
    return "--user: the folder " + line.settings.zUserLibrary + " does not exist";
  }
  return std::string();
}

// Reads the NAME=VALUE options into `line`: --lib (a plain name and a folder that exists),
// --set (a plain name), --option (a known system option and a sound value). Returns the usage
// fault of the first that is not sound, or "".
std::string read_assignments(const RawOptions& raw, CommandLine& line) {
  std::error_code ec;
  for (const auto& z : raw.aLib) {
    auto pair = split_assignment(z);
    if (!pair || pair->second.empty()) return "--lib takes NAME=DIR, not '" + z + "'";
    if (!host::is_plain_name(pair->first)) {
      return "--lib NAME is a name of letters, digits and '_', not '" + pair->first + "'";
    }
    if (!std::filesystem::is_directory(pair->second, ec)) {
      return "--lib " + pair->first + ": the folder " + pair->second + " does not exist";
    }
    line.settings.aLibrary[host::upper(pair->first)] = pair->second;
  }
  for (const auto& z : raw.aSet) {
    auto pair = split_assignment(z);
    if (!pair) return "--set takes NAME=VALUE, not '" + z + "'";
    if (!host::is_plain_name(pair->first)) {
      return "--set NAME is a name of letters, digits and '_', not '" + pair->first + "'";
    }
    line.aMacro.push_back(*pair);
  }
  for (const auto& z : raw.aOpt) {
    auto pair = split_assignment(z);
    if (!pair) return "--option takes NAME=VALUE, not '" + z + "'";
    if (const std::string zFault = option_fault(pair->first, pair->second); !zFault.empty()) {
      return "--option: " + zFault;
    }
    line.aOption.push_back(*pair);
  }
  // --strict is STRICT=1 before the options given after it by name.
  if (raw.bStrict) line.aOption.insert(line.aOption.begin(), {"STRICT", "1"});
  return std::string();
}

// Why this run cannot write the regular file (made or not yet) that a report's target is, as the
// system's check of the process's rights and of the mount tells (faccessat, effective ids): one
// written in place (the log, the listing) needs the file when it exists, else its folder; one put
// in place whole (the HTML page, the JSON document) needs its folder, where its temporary is made.
// Empty when it can be written, and for a pipe, device or descriptor.
std::string unwritable_fault(const rt::OutputTarget& target, bool bInPlace) {
  if (target.kind != rt::OutputTarget::Kind::kFile) return std::string();
  std::error_code ec;
  if (bInPlace && std::filesystem::exists(target.zPath, ec)) {
    if (::faccessat(AT_FDCWD, target.zPath.c_str(), W_OK, AT_EACCESS) == 0) return std::string();
    return "the file " + target.zPath + " cannot be written (" + std::strerror(errno) + ")";
  }
  std::string zFolder = std::filesystem::path(target.zPath).parent_path().string();
  if (zFolder.empty()) zFolder = ".";
  if (::faccessat(AT_FDCWD, zFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::string();
  return "the folder " + zFolder + " cannot be written in (" + std::strerror(errno) + ")";
}

// Why an output file cannot be written; empty when every one can. An output file never replaces
// the program, two reports never share a file, and one that cannot be written (through the
// links of its path: rt::resolve_output) stops the run before any step.
std::string output_fault(const CommandLine& line) {
  std::error_code ec;
  const std::pair<std::string, std::string> aReport[] = {{"--log", line.zLogPath},
                                                         {"--listing", line.zListingPath},
                                                         {"--html", line.settings.zHtmlPath},
                                                         {"--json", line.settings.zJsonPath}};
  for (size_t i = 0; i < std::size(aReport); ++i) {
    const auto& [zFlag, zPath] = aReport[i];
    if (zPath.empty()) continue;
    if (!line.zProgramText && same_file(zPath, line.zProgramPath)) {
      return zFlag + " " + zPath + " is the program file";
    }
    if (std::filesystem::is_directory(zPath, ec)) return zFlag + " " + zPath + " is a folder";
    const std::filesystem::path parent = std::filesystem::path(zPath).parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
      return zFlag + " " + zPath + ": the folder " + parent.string() + " does not exist";
    }
    rt::OutputTarget target;
    std::string zWhy;
    if (!rt::resolve_output(zPath, &target, &zWhy)) return zFlag + " " + zPath + ": " + zWhy;
    const bool bInPlace = zFlag == "--log" || zFlag == "--listing";
    if (zWhy = unwritable_fault(target, bInPlace); !zWhy.empty()) {
      return zFlag + " " + zPath + ": " + zWhy;
    }
    for (size_t j = 0; j < i; ++j) {
      if (!aReport[j].second.empty() && rt::same_output_file(aReport[j].second, zPath)) {
        return aReport[j].first + " " + aReport[j].second + " and " + zFlag + " " + zPath +
               " are the same file";
      }
    }
  }
  return std::string();
}

// The settings that follow from the others: whether the report is kept, the graphs' format,
// folder and mode.
void finish_settings(const RawOptions& raw, CommandLine& line) {
  std::error_code ec;
  line.settings.zLogPath = line.zLogPath;
  line.settings.zListingPath = line.zListingPath;
  // A document that goes to standard output is read from there (`| jq .`): the listing, unless
  // --listing names its file, goes to standard error with the log.
  line.bListingToError =
      line.zListingPath.empty() &&
      (is_standard_output(line.settings.zHtmlPath) || is_standard_output(line.settings.zJsonPath));
  line.settings.bKeepReport = !line.settings.zHtmlPath.empty() || !line.settings.zJsonPath.empty();
  line.settings.bGraphPng = raw.zGraphFormat == "png";
  if (line.settings.zGraphFolder.empty()) {
    // Beside the HTML report when it is a file, else the current folder; never beside the
    // listing or the log, which may well be a device.
    const std::filesystem::path html(line.settings.zHtmlPath);
    const bool bHtmlFile = !html.empty() && (!std::filesystem::exists(html, ec) ||
                                             std::filesystem::is_regular_file(html, ec));
    line.settings.zGraphFolder =
        bHtmlFile && !html.parent_path().empty() ? html.parent_path().string() : ".";
  }
  line.settings.graphics = raw.zGraphics == "device" ? rt::GraphicsMode::kDevice
                           : raw.zGraphics == "off"  ? rt::GraphicsMode::kOff
                                                     : rt::GraphicsMode::kTemplate;
}

}  // namespace

// Whether an output path is the file, pipe or device of this process's standard output.
bool is_standard_output(const std::string& zPath) {
  struct stat out {};
  struct stat path {};
  return !zPath.empty() && ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(zPath.c_str(), &path) == 0 &&
         out.st_dev == path.st_dev && out.st_ino == path.st_ino;
}

std::string report_data_set_fault(const CommandLine& line, std::string_view zProgram) {
  const std::vector<rt::KnownDataSetFile> aFile =
      rt::known_data_set_files(zProgram, line.settings, line.aMacro);
  for (const auto& [zFlag, zPath] : {std::pair<std::string, std::string>{"--log", line.zLogPath},
                                     {"--listing", line.zListingPath},
                                     {"--html", line.settings.zHtmlPath},
                                     {"--json", line.settings.zJsonPath}}) {
    if (zPath.empty()) continue;
    for (const rt::KnownDataSetFile& file : aFile) {
      if (rt::same_output_file(zPath, file.zPath)) {
        return zFlag + " " + zPath + " is " + file.zPath + ", a file of a data set the program " +
               (file.bWritten ? "writes" : "reads");
      }
    }
  }
  return std::string();
}

std::pair<std::optional<CommandLine>, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"vu: runs programs of multiple-imputation procedure steps.", "vu"};
  app.set_version_flag("--version", std::string("vu ") + VU_VERSION);
  app.footer(help_footer());
  CommandLine line;
  RawOptions raw;
  const CLI::Option* pText = declare_options(app, line, raw);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return {std::nullopt, code == 0 ? 0 : kUsageError};
  }
  if (pText->count() > 0) line.zProgramText = raw.zText;
  // "-" is standard output for the documents.
  for (std::string* pzPath : {&line.settings.zHtmlPath, &line.settings.zJsonPath}) {
    if (*pzPath == "-") *pzPath = "/dev/stdout";
  }
  std::string zFault = program_fault(line);
  if (zFault.empty()) zFault = read_assignments(raw, line);
  if (zFault.empty()) zFault = output_fault(line);
  if (!zFault.empty()) {
    std::cerr << "vu: " << zFault << "\nRun 'vu --help' for the options.\n";
    return {std::nullopt, kUsageError};
  }
  finish_settings(raw, line);
  return {std::move(line), 0};
}

}  // namespace cli
