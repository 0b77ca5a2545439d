// The one state of a report server, which its services share: the client tree with the contexts,
// the run's report tree, the request policy's mode and the server's logger. Single-threaded: the
// serving thread handles one request at a time.
#pragma once
#include <string>
#include <unordered_map>

#include "element/element.h"
#include "log/log.h"
#include "server/clients.h"

namespace kiv::server {

/// How rejected requests are handled.
enum class Mode : int { Lenient = 0, Strict = 1 };

struct ServerState {
    explicit ServerState(bool verbose = false);

    /// Registered clients and their context stacks (the clients-and-contexts service).
    ClientsTree clients;
    /// The report root of the run, made with the state and living as long as it. The run's test
    /// suite is its `testsuite` field and is reached only through it.
    Ref<Element> report;
    /// The invalid-request policy's mode.
    Mode strictness = Mode::Strict;
    /// Print the client tree after every change.
    bool verbose = false;
    /// The folder the report files are written into.
    std::string logsdir = ".";
    /// Whether plain sections count their results (`set_sectiontype`); counting needs the boolean
    /// true itself, so a nil given by a client is kept as nil.
    Value unittest = Value(false);

    /// What result recording counted for one context: a new result moves the count from `counter`
    /// in these two summaries. The references keep the entry's elements (and so its key) alive.
    struct Counted {
        Ref<Element> context, script_summary, suite_summary;
        Sym counter;
    };
    /// The counted results, by context.
    std::unordered_map<const Element *, Counted> counted;
    /// The server's logger (the server module's name).
    log::Logger log{"tavrin.kivreport.kivrunner"};
    /// Path of the task log file that the server's records go to (empty until the host sets it).
    std::string logfile;

    /// The suite the report root holds now (null when it holds none).
    Element *suite() const;
};

}  // namespace kiv::server
