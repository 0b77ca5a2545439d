// Call tracing: the banners and argument lines that `log_it` writes, for native callers too. The
// one place that decides what the trace hides, whichever door a call came through.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "value/value.h"

namespace kiv::log {

/// Logger of the call trace.
constexpr const char *kTraceLogger = "tavrin.kivreport.toplevel.decorators";
constexpr const char *kInLog = "############### Entering %s ###############";
constexpr const char *kOutLog = "############### Exiting %s  ###############";

/// Whether a key names a secret: one of its word parts, in any case and a plural `s` ignored, is
/// password, passwd, pwd, passphrase, token, secret, credential, key or apikey. Word parts are
/// split at non-letters; one may span case parts (`PassWord`, `ApiKey`), split where lower case
/// turns upper and before the last capital of a run of capitals followed by lower case.
bool is_secret_key(std::string_view key);
/// Whether a text is, as a whole, a command-line option with a secret name and no value of its
/// own (`--password`, `-token`): the next item of an argument list is its value.
bool is_secret_option(std::string_view text);
/// Appends `in` to `out` with the user-info part of every address that holds a password
/// (`scheme://user:pw@host` gives `scheme://***@host`, the scheme-relative `//user:pw@host` gives
/// `//***@host`; a user name alone stays), the value after every secret-named option (`--password
/// X`, `--token=X`), the value of every secret-named assignment (`PASSWORD=X`) or key (`key = X`,
/// `key: X`, `'password': 'X'`, `"token": "X"`), the value of a record whose name is secret-named
/// (`{'name': 'password', 'value': 'X'}`) and an `Authorization:` header's credentials written as
/// `***`; returns whether anything was hidden. An option starts where a word may (after a blank, a
/// quote, a backtick, `=`, `;`, `:`, `{`, `|` or `&`); its value may follow a line break or a
/// shell's continuation, and an option is never another's value (a flag before one has none). A
/// value is hidden whole: to the next blank outside quotes, to the end of a quoted string, or to a
/// quote that ends a word (the end of the text the option sits in). With `found`, each hidden value
/// is added to it (a quoted one also without its quotes, an address's password also alone). The
/// text rule of `append_task_text`, the one redaction of every task-log line.
bool append_redacted_text(std::string &out, std::string_view in, std::vector<std::string_view> *found = nullptr);
/// Where the user part of a test-management upload host given without a scheme ends
/// (`user:password@host`: at its `@`); 0 when it holds none, or a password is not there. The
/// values under `dns` and `dnsname` are such hosts: the walk hides that part as an address's.
size_t host_user_part(std::string_view host);
/// Adds to `out` what an upload host without a scheme hides (see `host_user_part`): its user part,
/// and its password alone, which an error may quote in pieces (the "port" after the user's colon).
void host_secrets(std::string_view host, std::vector<std::string> &out);
/// Whether a key names a test-management upload host (`dns`, `dnsname`).
bool is_host_key(std::string_view key);
/// Whether `append_redacted_text` may hide anything in `text`; false for most texts, cheaply.
bool may_hide(std::string_view text);
/// `in` as `append_redacted_text` writes it.
std::string redacted_text(std::string_view in);
/// `in` as `append_redacted_text` writes it, with the forms of `secrets` (see HiddenForms) hidden too.
std::string redacted_text(std::string_view in, const std::vector<std::string> &secrets);

/// How deep foreign mappings and sequences may nest in a value that a walk of hidden values reads.
constexpr size_t kMaxForeignDepth = 1000;

/// The shape of the values the trace writes: the core's own values, or the binding layer's
/// objects. A node is an opaque pointer that the source keeps valid for one walk; the walk asks
/// for nothing else, so both doors hide the same things at any depth.
class TraceSource {
public:
    enum class Kind : uint8_t { Other, Text, Dict, List, Tuple };
    /// One item of a container: a dictionary's key is a node, or, when `key` is null, the text
    /// `key_text`; a sequence's items have neither.
    struct Entry {
        const void *key = nullptr;
        std::string_view key_text;
        const void *value = nullptr;
    };
    virtual ~TraceSource() = default;
    virtual Kind kind(const void *node) = 0;
    /// Appends the items of a Dict, List or Tuple node in their order.
    virtual void entries(const void *node, std::vector<Entry> &out) = 0;
    /// The UTF-8 form of a Text node; false when it has none (it is then written by `append_repr`).
    virtual bool text(const void *node, std::string_view &out) = 0;
    /// The bytes of a node that holds bytes (an Other node); false for any other node.
    virtual bool bytes(const void *node, std::string_view &out) = 0;
    /// Whether a container node is read through its own protocol (a foreign mapping or sequence),
    /// whose items may be new objects at every read: a walk caps how deep such containers nest,
    /// as their identity cannot tell one that holds itself.
    virtual bool foreign(const void *node) = 0;
    /// The interpreter's representation and text forms of a node.
    virtual void append_repr(std::string &out, const void *node) = 0;
    virtual void append_str(std::string &out, const void *node) = 0;
};

/// The core's values as a trace source; a foreign mapping, list or tuple is walked through its items.
class ValueSource final : public TraceSource {
public:
    Kind kind(const void *node) override;
    void entries(const void *node, std::vector<Entry> &out) override;
    bool text(const void *node, std::string_view &out) override;
    bool bytes(const void *node, std::string_view &out) override;
    bool foreign(const void *node) override;
    void append_repr(std::string &out, const void *node) override;
    void append_str(std::string &out, const void *node) override;

private:
    void entries_of(const void *node, std::vector<Entry> &out);
    /// The items of a foreign value, read once; nodes point into them until the walk ends.
    struct Kept {
        Kind kind = Kind::Other;
        std::vector<std::pair<Value, Value>> pairs;
        std::vector<Value> items;
    };
    std::unordered_map<const void *, Kept> foreign_;  // node-stable: a map never moves its values
    /// Depth of the nodes below the root, by the foreign containers entered on the way. A foreign
    /// mapping may make new objects at each reading, so that no container is met twice: depth, not
    /// identity, ends the walk of such a value.
    std::unordered_map<const void *, size_t> depth_;
};

/// Appends the representation form of `node` with everything the trace hides written as `***`:
/// values under secret-named keys, the value of a name/value record with a secret-named name
/// (`{'name': 'password', 'value': X}`), the value after a secret-named option in an argument
/// list, and what `append_redacted_text` hides in any text. Iterative, so nesting costs heap only; a
/// container met again inside itself is written as the interpreter writes it (`[...]`, `{...}`).
void append_redacted_repr(std::string &out, TraceSource &src, const void *node);
/// As `append_redacted_repr` for the text form: a text as it is (its secrets hidden), a container
/// in its representation form.
void append_redacted_str(std::string &out, TraceSource &src, const void *node);
/// Adds to `out` each thing that the walk writes as `***` in `node`, at any depth: the text form of
/// a hidden value (of a hidden container, of each of its items; a value that is no text also in
/// its representation form), and what the text rule hides inside the texts. For the lines of a
/// request that may repeat them otherwise, such as an error quoting a request's value. Runs code of
/// the source's values (their text forms): a request decides it before anything else of it runs. A
/// form that fails with an ordinary error is left out; an interrupt ends the walk. Bytes are hidden
/// as bytes and as the text they hold. Foreign containers nested deeper than `kMaxForeignDepth`
/// raise the interpreter's RecursionError (a `RemoteError`), before anything of the request runs.
void secret_values(TraceSource &src, const void *node, std::vector<std::string> &out);
/// As above, for a core value; returns false when the walk would hide nothing in `request` (most
/// requests), which then has no values to add and is written by its plain representation.
bool secret_values(const Value &request, std::vector<std::string> &out);
/// `append_redacted_repr` of a core value.
void append_redacted_repr(std::string &out, const Value &v);
/// The two forms of a core value.
std::string redacted_repr(const Value &v);
std::string redacted_str(const Value &v);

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
    HidingScope hiding_;
    Logger logger_;
    std::string func_;
};

}  // namespace kiv::log
