#include "element/symbol.h"

#include <deque>
#include <unordered_map>

#include "errors/assert.h"

namespace kiv {

namespace {

// Must follow the order of the enumeration in symbol.h.
constexpr const char *kSeed[] = {
    "tag", "attrs", "children", "date_format", "NO_VALUE", "NO_TAG", "_isstarted", "_isstopped", "_parent",
    "_logging", "starttime", "stoptime", "runtime", "logfile", "initinfo", "filepath", "items", "testsuite",
    "NSMAP", "_dom_root", "name", "summary", "clean", "jobrun", "vanta", "archivefile", "setuphandlers",
    "prerunhandlers", "postrunhandlers", "reporthandler", "testcases", "pretesthandlers", "posttesthandlers",
    "commonSetup", "commonVerify", "commonModify", "commonCleanup", "taskid", "kivhandlers", "script", "pargs",
    "path", "version", "jobid", "submitter", "user", "image", "testbed", "release", "hosts", "brix", "params",
    "cli", "rerun", "uniquetid", "max", "report", "sort", "outofrange", "uniquesuites",
    "count_common_result_summary", "errwatch", "dnsname", "post", "bgPost", "attributes", "description",
    "swversion", "hwversion", "fwversion", "tstversion", "platform", "interface", "dut", "id", "xref",
    "idtypechoice", "idtypevalue", "variance", "diags", "comments", "errors", "pauses", "userfields", "aborts",
};
static_assert(sizeof kSeed / sizeof *kSeed == sym::kCount, "symbol seed out of step with sym::");

struct Table {
    std::deque<std::string> names;  // deque: references stay valid as it grows
    std::unordered_map<std::string_view, Sym> index;
    Table() {
        for (const char *n : kSeed) add(n);
    }
    Sym add(std::string_view n) {
        names.emplace_back(n);
        Sym s = Sym(names.size() - 1);
        index.emplace(names.back(), s);
        return s;
    }
};

Table &table() {
    static Table *t = new Table();  // never destroyed: symbols outlive every element
    return *t;
}

}  // namespace

Sym intern(std::string_view name) {
    Table &t = table();
    auto it = t.index.find(name);
    return it != t.index.end() ? it->second : t.add(name);
}

std::optional<Sym> find_sym(std::string_view name) {
    Table &t = table();
    auto it = t.index.find(name);
    if (it == t.index.end()) return std::nullopt;
    return it->second;
}

const std::string &sym_name(Sym s) {
    const Table &t = table();
    KIV_ASSERT(s < t.names.size(), "symbols come from the table");
    return t.names[s];
}

}  // namespace kiv
