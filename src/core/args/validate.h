// The one keyword-argument checking algorithm, shared by the core's static definition tables and
// by Python callers: each side supplies an adapter that reads its own kind of definition and value.
#pragma once
#include <optional>
#include <utility>

namespace kiv::args {

/// Checks `kwargs` against `defs` and raises, through the adapter, the first error found.
///
/// The adapter `A` provides (E: an entry read whole, V: a value, K: a key):
///   template <class F> void for_each_entry(F f)         entries in definition order
///   E read_entry(entry)                                 reads every position first (may raise)
///   void accept(const E &)                              records the entry's name as accepted
///   bool is_mandatory(const E &)
///   std::optional<V> lookup(const E &)                  the keyword value, if given
///   bool is_none(const V &), is_dict(const V &), is_text(const V &)
///   bool is_wildcard(const E &)
///   bool type_matches(const E &, const V &)             may raise for a malformed type
///   bool has_valid_keys(const E &), has_mand_keys(const E &)
///   template <class F> bool for_each_dict_key(const V &, F f)       stops when f returns false
///   template <class F> bool for_each_mand_key(const E &, F f)       stops when f returns false
///   bool in_valid_keys(const E &, const K &)
///   bool dict_has(const V &, const K &)
///   template <class F> void for_each_kwarg_key(F f)     stops when f returns false
///   bool is_accepted(const K &)
///   [[noreturn]] raise_missing(E), raise_type_mismatch(E, V), raise_dict_invalid_key(E, K),
///   raise_dict_missing_key(E, K), raise_str_invalid(E, V), raise_invalid_argument(K)
template <class A> void validate(A &a, bool restrict) {
    a.for_each_entry([&](auto &&raw) {
        auto e = a.read_entry(raw);
        a.accept(e);
        bool mandatory = a.is_mandatory(e);
        auto val = a.lookup(e);
        if (mandatory && !val) a.raise_missing(e);
        if (!val || a.is_none(*val)) return;
        if (a.is_wildcard(e)) return;
        if (!a.type_matches(e, *val)) a.raise_type_mismatch(e, *val);
        if (a.is_dict(*val)) {
            if (a.has_valid_keys(e))
                a.for_each_dict_key(*val, [&](auto &&key) {
                    if (!a.in_valid_keys(e, key)) a.raise_dict_invalid_key(e, key);
                    return true;
                });
            if (a.has_mand_keys(e))
                a.for_each_mand_key(e, [&](auto &&key) {
                    if (!a.dict_has(*val, key)) a.raise_dict_missing_key(e, key);
                    return true;
                });
        }
        if (a.is_text(*val) && a.has_valid_keys(e) && !a.in_valid_keys(e, *val)) a.raise_str_invalid(e, *val);
    });
    if (!restrict) return;
    a.for_each_kwarg_key([&](auto &&key) {
        if (!a.is_accepted(key)) a.raise_invalid_argument(key);
        return true;
    });
}

}  // namespace kiv::args
