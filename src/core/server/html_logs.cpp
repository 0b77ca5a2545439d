// generate_html_logs: renders the page of the caller's current context and writes it atomically,
// so a failure at any point leaves the file that was there before.
#include "server/html_logs.h"

#include <sys/stat.h>

#include "errors/errors.h"
#include "logview/logview.h"
#include "server/request.h"
#include "server/runner.h"
#include "xml/writer.h"

namespace kiv::server {

namespace {

void generate_html_logs(Runner &r, Dict &kw) {
    // The target must be named: a nil or empty name is refused before anything is looked up.
    const Value &file = need(kw, "file");
    if (file.is_none())
        throw ArgumentError(ArgErrorKind::TypeMismatch,
                            {TypeSpec::of(TypeTag::Text).as_value(), Value(type_of(file)), Value("file")});
    if (file.as_text().empty()) throw ArgumentError(ArgErrorKind::MissingArg, {Value("file")});
    Value cur = r.clients.get_client_ctx(need(kw, "clienthost"), need(kw, "pid"));
    if (cur.is_none()) return;
    // The page replaces a file or a link by renaming over it; a folder, device or pipe at the
    // target is refused rather than replaced.
    const std::string path(file.as_text());
    if (path.find('\0') != std::string::npos) throw RemoteError("ValueError", "embedded null byte");
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw RemoteError("OSError", "cannot write the log view to " + path + ": not a regular file");
    // Rendered into a temporary file beside the target, which replaces it (never through a link)
    // only once the whole page is on disk.
    xml::write_file_atomic(
        path, [&](xml::Output &out) { logview::render_page(cur, [&](std::string_view piece) { out.put(piece); }); });
}

}  // namespace

const MethodTable &logview_methods() {
    static const MethodTable table{
        method<&generate_html_logs>("generate_html_logs")
            .caller()
            .checks({arg("file", TypeTag::Text).mandatory()})
            .doc("Writes the HTML log view of the caller's current context (the test suite) to `file`."),
    };
    return table;
}

}  // namespace kiv::server
