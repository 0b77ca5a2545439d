// Interned field names: each name maps once to a small integer, so field tables compare integers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Sym = uint32_t;

/// The one list of field names that the core and the element classes use, as (constant, name).
/// Their numbers are fixed: the table is seeded in this order. A new class adds its names here.
#define KIV_SYMBOLS(X)                                                                                       \
    X(tag, "tag") X(attrs, "attrs") X(children, "children") X(date_format, "date_format")                  \
    X(NO_VALUE, "NO_VALUE") X(NO_TAG, "NO_TAG") X(isstarted, "_isstarted") X(isstopped, "_isstopped")      \
    X(parent, "_parent") X(logging, "_logging") X(starttime, "starttime") X(stoptime, "stoptime")          \
    X(runtime, "runtime") X(logfile, "logfile") X(initinfo, "initinfo") X(filepath, "filepath")            \
    X(items, "items") X(testsuite, "testsuite") X(NSMAP, "NSMAP") X(dom_root, "_dom_root") X(name, "name")  \
    X(summary, "summary") X(clean, "clean") X(jobrun, "jobrun") X(vanta, "vanta")                          \
    X(archivefile, "archivefile") X(setuphandlers, "setuphandlers") X(prerunhandlers, "prerunhandlers")    \
    X(postrunhandlers, "postrunhandlers") X(reporthandler, "reporthandler") X(testcases, "testcases")       \
    X(pretesthandlers, "pretesthandlers") X(posttesthandlers, "posttesthandlers")                          \
    X(commonSetup, "commonSetup") X(commonVerify, "commonVerify") X(commonModify, "commonModify")          \
    X(commonCleanup, "commonCleanup") X(taskid, "taskid") X(kivhandlers, "kivhandlers") X(script, "script")\
    X(pargs, "pargs") X(path, "path") X(version, "version") X(jobid, "jobid") X(submitter, "submitter")    \
    X(user, "user") X(image, "image") X(testbed, "testbed") X(release, "release") X(hosts, "hosts")        \
    X(brix, "brix") X(params, "params") X(cli, "cli") X(rerun, "rerun") X(uniquetid, "uniquetid")          \
    X(max, "max") X(report, "report") X(sort, "sort") X(outofrange, "outofrange")                          \
    X(uniquesuites, "uniquesuites") X(count_common_result_summary, "count_common_result_summary")          \
    X(errwatch, "errwatch") X(dnsname, "dnsname") X(post, "post") X(bgPost, "bgPost")                      \
    X(attributes, "attributes") X(description, "description") X(swversion, "swversion")                    \
    X(hwversion, "hwversion") X(fwversion, "fwversion") X(tstversion, "tstversion") X(platform, "platform")\
    X(interface, "interface") X(dut, "dut") X(id, "id") X(xref, "xref") X(idtypechoice, "idtypechoice")    \
    X(idtypevalue, "idtypevalue") X(variance, "variance") X(diags, "diags") X(comments, "comments")        \
    X(errors, "errors") X(pauses, "pauses") X(userfields, "userfields") X(aborts, "aborts")                 \
    X(file, "file") X(jobs, "jobs") X(packages, "packages") X(alignment, "alignment")                      \
    X(traceback, "traceback") X(abort, "abort") X(mailEnclosures, "mailEnclosures") X(tcid, "tcid")        \
    X(subtcid, "subtcid") X(subtests, "subtests")                                                          \
    /* suite, infrastructure, handler and result elements */                                               \
    X(value, "value") X(line, "line") X(condition, "condition") X(pausefile, "pausefile")                  \
    X(directory, "directory") X(result, "result") X(cause, "cause") X(cause_options, "_cause_options")     \
    X(error, "error") X(runinfo, "runinfo") X(location, "location") X(time, "time") X(type, "type")        \
    X(testscripts, "testscripts") X(weight, "weight") X(aborted, "aborted") X(passed, "passed")            \
    X(passx, "passx") X(blocked, "blocked") X(skipped, "skipped") X(errored, "errored")                    \
    X(failed, "failed") X(unknown, "unknown") X(never_ran, "never_ran") X(total, "total")                  \
    X(success_rate, "success_rate") X(NumAbort, "NumAbort") X(NumPass, "NumPass") X(NumBlock, "NumBlock")  \
    X(NumSkip, "NumSkip") X(NumPauses, "NumPauses") X(NumCleans, "NumCleans") X(NumReloads, "NumReloads")  \
    X(NumCrashes, "NumCrashes")                                                                            \
    /* records: test-management, run-info, suite parameter, handler entry and simulated-device fields */   \
    X(status, "status") X(cmd, "cmd") X(case_, "case") X(config, "config") X(abortfile, "abortfile")       \
    X(subcmd, "subcmd") X(libref, "libref") X(transmit, "transmit") X(receive, "receive") X(crash, "crash") \
    X(reload, "reload") X(criteria, "criteria") X(root, "root") X(repository, "repository")                \
    X(appid, "appid") X(options, "options") X(timeout, "timeout") X(host, "host") X(device, "device")       \
    /* test-script elements */                                                                              \
    X(setup, "setup") X(test, "test") X(sections, "sections") X(cleanup, "cleanup")                         \
    X(testoutcomehandlers, "testoutcomehandlers") X(pause, "pause") X(vantaextra, "vantaextra")             \
    X(extra, "extra") X(pretestcasehandlers, "pretestcasehandlers")                                         \
    X(posttestcasehandlers, "posttestcasehandlers") X(checkpoints, "checkpoints")                           \
    X(commonsubsegments, "commonsubsegments") X(teststages, "teststages") X(sectionid, "sectionid")         \
    X(index, "index") X(continue_, "continue_") X(module, "module")                                         \
    X(common_section_tags, "common_section_tags") X(valid_section_tags, "valid_section_tags")               \
    X(valid_parents, "valid_parents") X(tcr, "tcr") X(testplan, "testplan") X(md5, "md5")                   \
    X(testclusterid, "testclusterid")

namespace sym {
#define KIV_SYM_ENUM(id, text) id,
enum : Sym { KIV_SYMBOLS(KIV_SYM_ENUM) kCount };
#undef KIV_SYM_ENUM
}  // namespace sym

/// The symbol of `name`, added on first use. Not thread-safe: called under the interpreter lock or
/// from the server's single thread.
Sym intern(std::string_view name);
/// The symbol of `name` when it was interned before; never adds one.
std::optional<Sym> find_sym(std::string_view name);
/// The name of a symbol; the reference stays valid for the life of the process.
const std::string &sym_name(Sym s);

}  // namespace kiv
