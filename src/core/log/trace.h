// Call tracing: the banners and argument lines that `log_it` writes, for native callers too.
#pragma once
#include <string>
#include <string_view>

#include "log/log.h"
#include "value/value.h"

namespace kiv::log {

/// Logger of the call trace.
constexpr const char *kTraceLogger = "tavrin.kivreport.toplevel.decorators";
constexpr const char *kInLog = "############### Entering %s ###############";
constexpr const char *kOutLog = "############### Exiting %s  ###############";

/// Whether a key names a secret: one of its word parts (split at non-letters and at lower-to-upper
/// case changes, a plural `s` ignored) is password, passwd, token, secret, credential or key.
bool is_secret_key(std::string_view key);
/// The representation form of `v` with the values of secret keys of every dictionary inside it
/// shown as `***`.
std::string redacted_repr(const Value &v);
/// `kInLog` or `kOutLog` with the function name in place of `%s`.
std::string banner(const char *pattern, std::string_view name);

/// Traces one native call on the trace logger: entry banner and arguments at construction, the
/// result or the error by `returning`/`failed`, the exit banner at destruction (always).
class CallTrace {
public:
    CallTrace(std::string_view func, const Value &args, const Value &kwargs);
    ~CallTrace();
    CallTrace(const CallTrace &) = delete;
    CallTrace &operator=(const CallTrace &) = delete;
    void returning(const Value &result);
    void failed(std::string_view error_text);

private:
    Logger logger_;
    std::string func_;
};

}  // namespace kiv::log
