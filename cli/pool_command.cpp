// `vu pool`: stacks the parts of a study run in several processes and prints its combination
// tables, or pools users' own estimates (runtime/pool/pool.h). Its command line:
//
//   vu pool [--user DIR] [--lib NAME=DIR]... [--by VAR...] [--var VAR...] [--freq VAR] [--alpha A]
//           [--mu0 VAR=VALUE]... [--listing FILE] [--json FILE]
//           --out TARGET PART... [--outest TARGET PART...] [--outiter TARGET PART...]
//   vu pool [--dfcom N] [--alpha A] [--listing FILE] [--json FILE] --estimates FILE.csv
//
// Exit status: 0 done, 2 a part or the estimates refused (the reason on standard error; no data
// set of the failed stack written), 64 a usage error.
#include "cli/pool_command.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cli/options.h"
#include "host/text.h"
#include "runtime/base/file_replace.h"
#include "runtime/output/render.h"
#include "runtime/pool/pool.h"

namespace cli {

namespace {

// An error of the log: "ERROR: " and the reason as a sentence.
// The system's text for an error number, or "an output error" when the stream left none.
std::string reason(int error) {
  return error != 0 ? std::string(std::strerror(error)) : std::string("an output error");
}

void log_error(std::string zReason) {
  if (!zReason.empty()) zReason[0] = host::ascii_upper(zReason[0]);
  std::cerr << "ERROR: " << zReason << ".\n";
}

constexpr char kUsage[] = R"(Usage:
  vu pool [--user DIR] [--lib NAME=DIR]... [--by VAR...] [--var VAR...] [--freq VAR]
          [--alpha A] [--mu0 VAR=VALUE]... [--listing FILE] [--json FILE]
          --out TARGET PART... [--outest TARGET PART...] [--outiter TARGET PART...]
  vu pool [--dfcom N] [--alpha A] [--listing FILE] [--json FILE] --estimates FILE.csv

Stacks the parts of a study that array-job tasks ran with IMPUTATIONS= or GROUPS= into the data
sets of its one-process run (byte for byte), and prints the combination tables of the stacked
OUT= (Variance Information, Parameter Estimates). A PART or TARGET is a data set: member,
lib.member or a path to its .csv file. With --estimates, pools a long CSV of one row per
imputation and term (R's broom::tidy, Python's statsmodels) as mice::pool does.
)";

struct PoolLine {
  rt::pool::Libraries libs;
  std::vector<rt::pool::StackRequest> aStack;
  std::vector<std::string> aBy;
  rt::pool::CombineOptions combine;
  std::string zOut;  // the stacked OUT=, whose combination tables are printed; empty: none
  std::string zEstimates;
  double dfCom = std::numeric_limits<double>::quiet_NaN();
  std::string zListing;
  std::string zJson;
};

bool is_option(const std::string& z) {
  return z.starts_with("--");
}

// The arguments after "pool" as an option reads them: its values up to the next option.
struct Cursor {
  const std::vector<std::string>& aArg;
  size_t k = 0;
  std::string& zError;

  const std::string& option() const { return aArg[k]; }
  // The option's one value; false (the fault in zError) without one.
  bool value(std::string& zValue) {
    if (k + 1 >= aArg.size() || is_option(aArg[k + 1])) {
      zError = option() + " needs a value";
      return false;
    }
    zValue = aArg[++k];
    return true;
  }
  // The option's value as a number inside (low, high), which zRange says in words.
  bool number(double& x, double low, double high, const char* zRange) {
    const std::string zOption = option();
    std::string z;
    if (!value(z)) return false;
    char* pEnd = nullptr;
    x = std::strtod(z.c_str(), &pEnd);
    if (z.empty() || pEnd != z.c_str() + z.size() || !(x > low && x < high)) {
      zError = zOption + " " + z + " is not a number " + zRange;
      return false;
    }
    return true;
  }
  // The option's values up to the next option.
  void names(std::vector<std::string>& a) {
    while (k + 1 < aArg.size() && !is_option(aArg[k + 1])) a.push_back(aArg[++k]);
  }
};

std::string upper_name(std::string z) {
  for (char& c : z) c = host::ascii_upper(c);
  return z;
}

bool take_library(Cursor& at, PoolLine& line) {
  std::string zValue;
  if (!at.value(zValue)) return false;
  const size_t iEq = zValue.find('=');
  if (iEq == std::string::npos || !host::is_plain_name(zValue.substr(0, iEq))) {
    at.zError = "--lib " + zValue + " is not NAME=FOLDER";
    return false;
  }
  line.libs.aLibrary[upper_name(zValue.substr(0, iEq))] = zValue.substr(iEq + 1);
  return true;
}

bool take_stack(Cursor& at, PoolLine& line) {
  const std::string zOption = at.option();
  rt::pool::StackRequest request;
  if (!at.value(request.zTarget)) return false;
  at.names(request.aPart);
  if (request.aPart.empty()) {
    at.zError = zOption + " " + request.zTarget + " names no parts";
    return false;
  }
  if (zOption == "--out") {
    if (!line.zOut.empty()) {
      at.zError = "--out is given twice";
      return false;
    }
    line.zOut = request.zTarget;
  }
  line.aStack.push_back(std::move(request));
  return true;
}

bool take_mu0(Cursor& at, PoolLine& line) {
  std::string zValue;
  if (!at.value(zValue)) return false;
  const size_t iEq = zValue.find('=');
  const std::string zNumber = iEq == std::string::npos ? "" : zValue.substr(iEq + 1);
  char* pEnd = nullptr;
  const double x = std::strtod(zNumber.c_str(), &pEnd);
  if (zNumber.empty() || pEnd != zNumber.c_str() + zNumber.size()) {
    at.zError = "--mu0 " + zValue + " is not VAR=VALUE";
    return false;
  }
  line.combine.aMu0[upper_name(zValue.substr(0, iEq))] = x;
  return true;
}

struct OptionRow {
  const char* zName;
  bool (*take)(Cursor&, PoolLine&);
};

const OptionRow kOptions[] = {
    {"--user", [](Cursor& at, PoolLine& line) { return at.value(line.libs.zUser); }},
    {"--lib", take_library},
    {"--out", take_stack},
    {"--outest", take_stack},
    {"--outiter", take_stack},
    {"--by", [](Cursor& at, PoolLine& line) { return at.names(line.aBy), true; }},
    {"--var", [](Cursor& at, PoolLine& line) { return at.names(line.combine.aVar), true; }},
    {"--freq", [](Cursor& at, PoolLine& line) { return at.value(line.combine.zFreq); }},
    {"--alpha",
     [](Cursor& at, PoolLine& line) {
       return at.number(line.combine.alpha, 0, 1, "between 0 and 1");
     }},
    {"--mu0", take_mu0},
    {"--estimates", [](Cursor& at, PoolLine& line) { return at.value(line.zEstimates); }},
    {"--dfcom",
     [](Cursor& at, PoolLine& line) {
       return at.number(line.dfCom, 0, std::numeric_limits<double>::infinity(), "above 0");
     }},
    {"--listing", [](Cursor& at, PoolLine& line) { return at.value(line.zListing); }},
    {"--json", [](Cursor& at, PoolLine& line) { return at.value(line.zJson); }},
};

// Parses the arguments after "pool"; false with the reason in zError.
bool parse_pool_line(const std::vector<std::string>& aArg, PoolLine& line, std::string& zError) {
  Cursor at{aArg, 0, zError};
  for (; at.k < aArg.size(); ++at.k) {
    const OptionRow* pRow =
        std::find_if(std::begin(kOptions), std::end(kOptions),
                     [&](const OptionRow& row) { return at.option() == row.zName; });
    if (pRow == std::end(kOptions)) {
      zError = "unknown argument " + at.option();
      return false;
    }
    if (!pRow->take(at, line)) return false;
  }
  if (line.aStack.empty() == line.zEstimates.empty()) {
    zError = "give either --out (and --outest, --outiter) with their parts, or --estimates";
    return false;
  }
  return true;
}

}  // namespace

int run_pool_command(int argc, char** argv) {
  std::vector<std::string> aArg(argv + 1, argv + argc);
  for (const std::string& z : aArg) {
    if (z == "--help" || z == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  PoolLine line;
  std::string zError;
  if (!parse_pool_line(aArg, line, zError)) {
    std::cerr << "vu pool: " << zError << "\nRun 'vu pool --help' for the options.\n";
    return kUsageError;
  }
  line.combine.aBy = line.aBy;

  rt::output::Report report;
  report.begin_step(0);
  for (const rt::pool::StackRequest& request : line.aStack) {
    rt::pool::StackResult result;
    if (!rt::pool::stack_parts(line.libs, request, line.aBy, result, zError)) {
      log_error(zError);
      return 2;
    }
    std::cerr << "NOTE: The data set " << request.zTarget << " has " << result.nRows
              << " observations and " << result.nVariables << " variables: " << result.nImpute
              << " imputations"
              << (result.nGroups > 1 ? " of " + std::to_string(result.nGroups) + " BY groups"
                                     : std::string())
              << " from " << request.aPart.size() << " parts.\n";
  }
  if (!line.zEstimates.empty()) {
    if (!rt::pool::combine_estimates(line.zEstimates, line.dfCom, line.combine.alpha, report,
                                     zError)) {
      log_error(zError);
      return 2;
    }
  } else if (!line.zOut.empty()) {
    rt::pool::DataSetFiles out;
    if (!rt::pool::data_set_files(line.libs, line.zOut, out, zError) ||
        !rt::pool::combine_out(out, line.combine, report, zError)) {
      log_error(zError);
      return 2;
    }
    if (report.tables().empty()) {
      std::cerr << "NOTE: No variable of " << out.zShown
                << " differs between imputations: there are no combination tables.\n";
    }
  }

  // The document read from standard output (`| jq .`), named `-` or by a path to it
  // (/dev/stdout, /dev/fd/1): the listing goes to standard error then.
  const bool bJsonOut = line.zJson == "-" || is_standard_output(line.zJson);
  std::ofstream listingFile;
  if (!line.zListing.empty()) {
    listingFile.open(line.zListing, std::ios::binary | std::ios::trunc);
    if (!listingFile) {
      std::cerr << "vu pool: cannot write the listing " << line.zListing << "\n";
      return kUsageError;
    }
  }
  std::ostream& listing = !line.zListing.empty() ? listingFile : bJsonOut ? std::cerr : std::cout;
  // A listing or document that cannot be written (a full disk, a reader that has gone: SIGPIPE
  // is ignored) says why; the stream's failure leaves the system's reason in errno.
  errno = 0;
  for (const rt::output::Table& table : report.tables()) {
    rt::output::write_listing(listing, table);
  }
  listing.flush();
  int status = 0;
  if (!listing) {
    log_error("the listing could not be written (" + reason(errno) + ")");
    status = 2;
  }
  if (!line.zJson.empty()) {
    const std::string zJson = rt::output::render_json(report);
    if (bJsonOut) {
      errno = 0;
      std::cout << zJson;
      if (!std::cout.flush()) {
        log_error("the JSON document could not be written (" + reason(errno) + ")");
        status = 2;
      }
    } else if (!rt::replace_file(line.zJson, zJson, &zError)) {
      std::cerr << "vu pool: cannot write the JSON document " << line.zJson << ": " << zError
                << "\n";
      status = 2;
    }
  }
  return status;
}

}  // namespace cli
