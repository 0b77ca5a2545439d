// Request dictionaries the native benchmarks build elements from, as a client sends them.
#pragma once
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "value/value.h"

namespace kiv::bench {

inline Value dict(std::initializer_list<std::pair<const char *, Value>> items) {
    Value d = Value::dict();
    for (const auto &[k, v] : items) d.as_dict().set(k, v);
    return d;
}

/// The request of step `s` of test case `c`: cross reference, log slice and result included, with
/// the identity keys.
inline Dict step_request(long c, long s) {
    std::string id = "step" + std::to_string(s + 1);
    char file[48];  // on the stack, so that building the request allocates only what the request holds
    std::snprintf(file, sizeof file, "tests/test_case_%ld.py", c);
    return dict({{"id", Value(id)},
                 {"name", Value("check <" + std::to_string(s) + "> & compare")},
                 {"index", Value(std::to_string(s + 1))},
                 {"continue_", Value(false)},
                 {"logfilepath", Value("/logs/run.log")},
                 {"pid", Value("4242")},
                 {"clienthost", Value("host1")},
                 {"xref", dict({{"file", Value(std::string_view(file))}, {"line", Value(int(10 + s))}})},
                 {"logfile", dict({{"filepath", Value("/logs/run.log")},
                                   {"begin", Value(int(1000 * s))},
                                   {"size", Value(int(512))}})},
                 {"result", dict({{"value", Value("passed")}, {"mode", Value("auto")}})}})
        .as_dict();
}

}  // namespace kiv::bench
