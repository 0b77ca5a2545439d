// Messages from the error table.
#include "errors/errors.h"

#include <algorithm>

namespace kiv {

namespace {

// Turns rows of the error tables into message texts. Static assertions first prove the tables'
// shape, so later lookups can index rows directly by kind or code. ArgumentError renders its
// Values through piece_text, while the argmsg and faultmsg builders hand over finished texts; both
// routes end in the template walk of render_message. error_text then chooses the display form from
// the exception's dynamic type.
constexpr bool all_well_formed(const auto &table) {
    for (const ErrorSpec &s : table)
        if (!detail::well_formed(s)) return false;
    return true;
}
static_assert(all_well_formed(kArgErrors), "an argument error's template names a parameter it lacks");
static_assert(all_well_formed(kServerErrors), "a server error's template names a parameter it lacks");
// spec_of indexes by kind without a bounds check. Only the row count is checked here, so the rows
// must be kept in enum order by hand, and a kind added at the end must replace InvalidArgument in
// this line.
static_assert(std::size(kArgErrors) == size_t(ArgErrorKind::InvalidArgument) + 1);
static_assert(std::size(kServerErrors) == size_t(kLastFaultCode - kFirstFaultCode + 1));
// server_error_spec finds a row by subtracting the first code, so row i must carry code 100 + i;
// InvalidOptionError, 104, has to be row 4.
static_assert(
    [] {
        for (size_t i = 0; i < std::size(kServerErrors); ++i)
            if (kServerErrors[i].code != kFirstFaultCode + int(i)) return false;
        return true;
    }(),
    "server errors are listed in code order");

}  // namespace

std::string join_texts(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += kJoinSeparator;
        out += items[i];
    }
    return out;
}

std::string render_message(const ErrorSpec &spec, std::initializer_list<std::string_view> pieces) {
    KIV_ASSERT(pieces.size() == spec.arity(), "one piece per parameter");
    // Passing a lambda selects the template overload instead of calling this function again.
    // Pieces are indexed in parameter order, whatever order the template names them in.
    return render_message(spec, [&](size_t i) { return std::string(pieces.begin()[i]); });
}

std::string piece_text(const Value &v, MessagePiece p) {
    switch (p) {
    case MessagePiece::Text: return v.str();
    case MessagePiece::Joined: {
        KIV_ASSERT(v.is_list(), "the core passes a list where the message joins items");
        std::vector<std::string> items;
        // Held and sized at each item: an item's text form may run code that changes the list.
        const Ref<List> list(&v.as_list());
        for (size_t i = 0; i < list->items.size(); ++i) items.push_back(list->items[i].str());
        return join_texts(items);
    }
    case MessagePiece::Percent:
        // A one-item tuple gives the text of its item, but a plain list falls through and is
        // written as a whole.
        if (v.is_list() && v.as_list().is_tuple) {
            // The interpreter's formatting takes a tuple as its list of values: one "%s", one item.
            KIV_ASSERT(v.as_list().items.size() == 1, "the core passes no tuple of another length");
            return v.as_list().items[0].str();
        }
        return v.str();
    }
    KIV_ASSERT(false, "every piece kind is handled");
    return {};
}

std::string_view arg_error_name(ArgErrorKind k) { return spec_of(k).name; }

ArgumentError::ArgumentError(ArgErrorKind kind, std::vector<Value> args) : kind_(kind), args_(std::move(args)) {
    const ErrorSpec &spec = spec_of(kind);
    // Reads `args_`, since `args` has already been moved from.
    KIV_ASSERT(args_.size() == spec.arity(), "the core passes every parameter");
    // Values are converted in the order the template first names them: for DictMissingMandatoryKey
    // that is mand_keys, dict_name, then k. If one conversion throws, the later ones never run.
    message_ = render_message(spec, [&](size_t i) { return piece_text(args_[i], spec.params[i].piece); });
}

namespace argmsg {
std::string missing_arg(std::string_view arg) { return render_message(spec_of(ArgErrorKind::MissingArg), {arg}); }
std::string type_mismatch(std::string_view expecting, std::string_view got, std::string_view var_name) {
    return render_message(spec_of(ArgErrorKind::TypeMismatch), {expecting, got, var_name});
}
std::string dict_invalid_key(std::string_view k, std::string_view dict_name, const std::vector<std::string> &valid) {
    // The joined temporary lives until the end of this full expression, so the view of it stays
    // valid while the message is built.
    return render_message(spec_of(ArgErrorKind::DictInvalidKey), {k, dict_name, join_texts(valid)});
}
std::string str_invalid_option(std::string_view k, std::string_view str_name, const std::vector<std::string> &valid) {
    return render_message(spec_of(ArgErrorKind::StrInvalidOption), {k, str_name, join_texts(valid)});
}
std::string dict_missing_mandatory_key(std::string_view k, std::string_view dict_name,
                                       const std::vector<std::string> &mand) {
    return render_message(spec_of(ArgErrorKind::DictMissingMandatoryKey), {k, dict_name, join_texts(mand)});
}
std::string invalid_argument(std::string_view arg_name, const std::vector<std::string> &accepted) {
    return render_message(spec_of(ArgErrorKind::InvalidArgument), {arg_name, join_texts(accepted)});
}
}  // namespace argmsg

std::string ArgumentError::text() const {
    std::string out(arg_error_name(kind_));
    out += '(';
    for (size_t i = 0; i < args_.size(); ++i) {
        if (i) out += ", ";
        // Arguments appear here in repr form, unlike in the message: a missing `uid` gives
        // `MissingArgError('uid'): Argument uid not provided`.
        out += args_[i].repr();
    }
    out += "): ";
    out += message_;
    return out;
}

std::string error_text(const std::exception &e) {
    // what() would give only the message, without class name and arguments, so this type needs its
    // own branch. RemoteError has none and ends at what().
    if (auto *a = dynamic_cast<const ArgumentError *>(&e)) return a->text();
    if (auto *s = dynamic_cast<const ServerError *>(&e)) return Value(s->message()).repr();
    return e.what();
}

const ErrorSpec *server_error_spec(int code) {
    // Guards the unchecked index below; code 112 gives null rather than a read past the last row.
    if (code < kFirstFaultCode || code > kLastFaultCode) return nullptr;
    return &kServerErrors[size_t(code - kFirstFaultCode)];
}

std::string_view fault_class_name(int code) {
    const ErrorSpec *s = server_error_spec(code);
    return s ? std::string_view(s->name) : std::string_view();
}

int fault_code_of(std::string_view class_name) {
    auto it = std::find_if(std::begin(kServerErrors), std::end(kServerErrors),
                           [&](const ErrorSpec &s) { return s.name == class_name; });
    // 0 can mean "not found" because server codes start at 100. Names of argument errors give 0
    // too, as only the server table is searched.
    return it == std::end(kServerErrors) ? 0 : it->code;
}

namespace faultmsg {
namespace {
std::string text(FaultCode c, std::initializer_list<std::string_view> pieces) {
    // The result is dereferenced without a null check, so `c` must be a declared enumerator; those
    // cover exactly 100 to 111.
    return render_message(*server_error_spec(int(c)), pieces);
}
}  // namespace
std::string testscript_not_found() { return text(FaultCode::TestscriptNotFound, {}); }
std::string testcase_not_found(std::string_view tcid) { return text(FaultCode::TestcaseNotFound, {tcid}); }
std::string subtest_not_found(std::string_view subtcid) { return text(FaultCode::SubTestNotFound, {subtcid}); }
std::string invalid_option() { return text(FaultCode::InvalidOptionError, {}); }
std::string unknown_parent_pid(std::string_view pid, std::string_view ppid, std::string_view host) {
    return text(FaultCode::UnknownParentPIDError, {pid, ppid, host});
}
std::string unknown_parent_client(std::string_view host, std::string_view pid, std::string_view parenthost,
                                  std::string_view parentpid) {
    return text(FaultCode::UnknownParentClientError, {host, pid, parenthost, parentpid});
}
std::string unknown_pid(std::string_view pid) { return text(FaultCode::UnknownPIDError, {pid}); }
std::string unknown_client(std::string_view host, std::string_view pid) {
    return text(FaultCode::UnknownClientError, {host, pid});
}
std::string no_connection(std::string_view port, std::string_view client_pid) {
    // Port comes first, as in the table's parameter list, although the template names client_pid
    // first.
    return text(FaultCode::NoConnectionError, {port, client_pid});
}
std::string server_not_started() { return text(FaultCode::ServerNotStarted, {}); }
std::string invalid_operation(std::string_view host, std::string_view pid, std::string_view msg) {
    return text(FaultCode::InvalidOperationError, {host, pid, msg});
}
}  // namespace faultmsg

}  // namespace kiv
