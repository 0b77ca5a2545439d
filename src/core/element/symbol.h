// Interned field names: each name maps once to a small integer, so field tables compare integers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Sym = uint32_t;

/// Names that the core itself reads. Their numbers are fixed: the table is seeded in this order.
namespace sym {
enum : Sym {
    tag, attrs, children, date_format, NO_VALUE, NO_TAG, isstarted, isstopped, parent, logging,
    starttime, stoptime, runtime, logfile, initinfo, filepath, items, testsuite, NSMAP, dom_root,
    name, summary, clean, jobrun, vanta, archivefile, setuphandlers, prerunhandlers, postrunhandlers,
    reporthandler, testcases, pretesthandlers, posttesthandlers, commonSetup, commonVerify, commonModify,
    commonCleanup, taskid, kivhandlers, script, pargs, path, version, jobid, submitter, user, image,
    testbed, release, hosts, brix, params, cli, rerun, uniquetid, max, report, sort, outofrange,
    uniquesuites, count_common_result_summary, errwatch, dnsname, post, bgPost, attributes, description,
    swversion, hwversion, fwversion, tstversion, platform, interface, dut, id, xref, idtypechoice,
    idtypevalue, variance, diags, comments, errors, pauses, userfields, aborts, kCount
};
}  // namespace sym

/// The symbol of `name`, added on first use. Not thread-safe: called under the interpreter lock or
/// from the server's single thread.
Sym intern(std::string_view name);
/// The symbol of `name` when it was interned before; never adds one.
std::optional<Sym> find_sym(std::string_view name);
/// The name of a symbol; the reference stays valid for the life of the process.
const std::string &sym_name(Sym s);

}  // namespace kiv
