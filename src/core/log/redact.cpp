// The one redaction of the task log, applied where its lines are written, and the values that the
// running requests hide in every line.
#include <algorithm>

#include "log/log.h"
#include "log/trace.h"
#include "value/value.h"

namespace kiv::log {

namespace {

/// Shorter values are hidden only before `@`; the rest of the time they are ordinary words.
constexpr size_t kShortest = 3;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// How many representations deep a line may write a value: an error's text quotes a value's
/// representation, and the trace writes that text in its own (`KeyError` of a repr).
constexpr int kEscapeDepth = 2;

/// Whether a representation may write `v` otherwise than as it is (most values: plain words).
bool escaped_differs(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '\'') return true;
    return false;
}

/// Adds `v` as a representation writes it between its quotes. A single quote in it is escaped or
/// not as the quotes of the text around it decide, which the value alone does not tell: both.
void add_escaped(std::string_view v, std::vector<std::string> &out) {
    const std::string r = repr_text(v);
    std::string inner = r.substr(1, r.size() - 2);
    if (v.find('\'') != v.npos) {
        std::string other;
        for (size_t k = 0; k < inner.size(); ++k) {
            if (r[0] == '"' && inner[k] == '\'') {
                other += "\\'";
            } else if (r[0] == '\'' && inner[k] == '\\' && k + 1 < inner.size()) {
                if (inner[k + 1] != '\'') other += '\\';
                other += inner[++k];
            } else {
                other += inner[k];
            }
        }
        out.push_back(std::move(other));
    }
    out.push_back(std::move(inner));
}

/// The innermost running request's forms (it holds its outer requests' too), on this thread.
thread_local const HiddenForms *g_current = nullptr;

}  // namespace

HiddenForms::HiddenForms(const std::vector<std::string> &values) {
    std::vector<std::string> level, next;
    auto add_value = [&](std::string_view v) {
        if (v.size() < kShortest) {
            if (!v.empty()) add(std::string(v) + "@", v.size());  // an address's user part, quoted alone
            return;
        }
        add(std::string(v), v.size());
        // Each representation depth escapes the one before.
        level.assign(1, std::string(v));
        for (int depth = 0; depth < kEscapeDepth && !level.empty(); ++depth) {
            next.clear();
            for (const std::string &form : level)
                if (escaped_differs(form)) add_escaped(form, next);
            for (const std::string &form : next) add(form, form.size());
            level.swap(next);
        }
    };
    for (const std::string &v : values) {
        add_value(v);
        // A multi-line value's lines may be written apart, one per log line.
        if (v.find('\n') == v.npos) continue;
        for (size_t from = 0; from <= v.size();) {
            size_t to = std::min(v.find('\n', from), v.size());
            std::string_view line = std::string_view(v).substr(from, to - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() >= kShortest) add_value(line);
            from = to + 1;
        }
    }
    seal();
}

void HiddenForms::add(std::string text, size_t hidden) {
    // A value of asterisks only would find the marks of what is hidden already.
    if (text.find_first_not_of('*') >= hidden) return;
    forms_.push_back({std::move(text), hidden});
}

void HiddenForms::seal() {
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const Form &a, const Form &b) { return a.text.size() > b.text.size(); });
    forms_.erase(std::unique(forms_.begin(), forms_.end(),
                             [](const Form &a, const Form &b) { return a.text == b.text && a.hidden == b.hidden; }),
                 forms_.end());
}

void HiddenForms::merge(const HiddenForms &other) {
    forms_.insert(forms_.end(), other.forms_.begin(), other.forms_.end());
    seal();
}

bool HiddenForms::found_in(std::string_view text) const {
    for (const Form &f : forms_)
        if (text.find(f.text) != text.npos) return true;
    return false;
}

bool HiddenForms::apply(std::string &text) const {
    bool hid = false;
    for (const Form &f : forms_) {
        for (size_t at = 0; (at = text.find(f.text, at)) != text.npos;) {
            // A short value before `@` is a user part only where a word starts.
            if (f.hidden < kShortest && at > 0 && word_char(text[at - 1])) {
                ++at;
                continue;
            }
            text.replace(at, f.hidden, "***");
            at += 3;
            hid = true;
        }
    }
    return hid;
}

HidingScope::HidingScope(HiddenForms forms) : forms_(std::move(forms)) {
    if (forms_.empty()) return;  // the outer request's forms stay the ones in force
    if (g_current) forms_.merge(*g_current);
    prev_ = g_current;
    g_current = &forms_;
    active_ = true;
}

HidingScope::~HidingScope() {
    if (active_) g_current = prev_;
}

bool may_redact(std::string_view text) { return may_hide(text) || (g_current && g_current->found_in(text)); }

bool append_task_text(std::string &out, std::string_view text) {
    // The request's values first, longest first, then the text rule: a rule's match must not cut a
    // longer value, leaving the rest of it written.
    const HiddenForms *forms = g_current;
    if (!forms || !forms->found_in(text)) return append_redacted_text(out, text);
    std::string line(text);
    const bool hid = forms->apply(line);
    return append_redacted_text(out, line) || hid;
}

size_t task_line_head(std::string_view data) {
    // `YYYY-mm-dd HH:MM:SS,mmm: `
    static constexpr std::string_view kShape = "0000-00-00 00:00:00,000: ";
    if (data.size() < kShape.size()) return 0;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = data[i] >= '0' && data[i] <= '9';
        if (kShape[i] == '0' ? !digit : data[i] != kShape[i]) return 0;
    }
    size_t name_end = data.find(": ", kShape.size());
    if (name_end == data.npos) return kShape.size();
    std::string_view rest = data.substr(name_end + 2);
    for (Level level : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
        std::string_view name = level_name(level);
        if (rest.size() >= name.size() + 2 && rest.substr(0, name.size()) == name &&
            rest.substr(name.size(), 2) == ": ")
            return name_end + 2 + name.size() + 2;
    }
    return kShape.size();
}

}  // namespace kiv::log
