#pragma once
// The output manager behind the module's output-delivery calls: the base object (`xobinit`), the
// manager, data objects with typed columns bound to the module's row slots, open tables, the
// matrix table, the graphics-mode query, and the text values of attributes. Objects belong to
// the running step and go when it ends; closed tables go to the session's report, and to the
// listing as they close. Collections (lists and associative arrays, methods 164 and 175, count
// by query of attribute 158) hold the renderer's graph lists; method 4966 takes them over.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/object.h"

namespace rt::output {

// How many released objects of a step keep their handles refusing every method before new
// objects take the handles over.
inline constexpr size_t kReleasedShellsKept = 4096;

// The texts of the output templates device graphics are given (method 2385), for tests; empty:
// the default, "LISTING" alone.
void set_device_templates(std::vector<std::string> aText);
// The graphs handed over by method 4966 in the running step: per template its text and the
// names of its graphs.
struct HandOver {
  std::string zTemplate;
  std::vector<std::string> aName;
};
std::vector<HandOver> handed_over();

// Makes the base object of the running step; null outside a step.
host::HostObject* make_context();
// A text value for an attribute of type 66, owned by the running step; null outside a step.
void* make_text(std::string zText);
// The text a status of the manager stands for, when the running step's manager answered it.
std::optional<std::string> failure_text(int status);
// The session's documents: the HTML page and the JSON document when the session settings name
// them. False (after an ERROR in the log) when one cannot be written.
bool write_documents();

}  // namespace rt::output
