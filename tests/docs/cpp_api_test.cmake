# docs/cpp-api.md keeps up with the public headers: every function they
# declare (a name followed by "(" in a declaration) appears there as a
# calling form "name(", and every function an entry's heading names is
# declared.
#   cmake -DSOURCE_DIR=... [-DDOC=...] -P cpp_api_test.cmake
if(NOT DOC)
  set(DOC ${SOURCE_DIR}/docs/cpp-api.md)
endif()
file(READ ${DOC} doc)

set(declared "")
foreach(header refhost.hpp gateway.hpp profiler_counters.hpp)
  file(READ ${SOURCE_DIR}/include/qvmpi/${header} text)
  # The definitions of the templates at the end are no declarations.
  string(FIND "${text}" "// --- templates" end)
  if(end GREATER -1)
    string(SUBSTRING "${text}" 0 ${end} text)
  endif()
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" text "${text}")
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "[ *&][A-Za-z][A-Za-z0-9_]*\\(" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^[ *&]([A-Za-z0-9_]+)\\($" "\\1" name "${call}")
    # Keywords and conversions, and members' initialisers (name_).
    if(name MATCHES "^(bool|sizeof|if|for|while|return|void|operator)$" OR name MATCHES "_$")
      continue()
    endif()
    list(APPEND declared ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES declared)
list(LENGTH declared count)
if(count LESS 100)
  message(FATAL_ERROR "only ${count} functions found in the public headers: the extraction is broken")
endif()

set(missing "")
foreach(name IN LISTS declared)
  string(REGEX MATCH "[^A-Za-z0-9_]${name}\\(" at "${doc}")
  if(NOT at)
    list(APPEND missing ${name})
  endif()
endforeach()

set(unknown "")
string(REGEX MATCHALL "\n### [^\n]*" headings "${doc}")
foreach(heading IN LISTS headings)
  string(REGEX MATCHALL "qvhost::[A-Za-z0-9_]+" names "${heading}")
  foreach(qualified IN LISTS names)
    string(REPLACE "qvhost::" "" name "${qualified}")
    list(FIND declared ${name} found)
    if(found EQUAL -1)
      list(APPEND unknown ${name})
    endif()
  endforeach()
endforeach()

if(missing OR unknown)
  message(FATAL_ERROR "docs/cpp-api.md is out of step with include/qvmpi/:\n"
                      "  declared but not documented: ${missing}\n"
                      "  documented but not declared: ${unknown}")
endif()
message(STATUS "docs/cpp-api.md documents all ${count} functions of the public headers")
