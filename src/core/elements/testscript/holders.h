// What the holders of test-script elements share: look-up by id over one list field (test cases of a
// script, steps of a section, ...) at a cost that does not grow with the list, and the checks and
// appending of their add operations.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "args/argschecker.h"
#include "element/element.h"
#include "elements/names.h"

namespace kiv {

/// Where the items of an indexed list keep their id: in their own field `field`, or, with `attr`, in
/// that entry of the `attrs` of the record held in `field` (common subsections).
struct IdPath {
    Sym field;
    const char *attr = nullptr;
};

/// The text that `v` equals as the interpreter's `==` says, when that is text equality: a text, or a
/// foreign text whose class keeps the text's comparison. Comparing two such ids runs no code.
std::optional<std::string_view> plain_text(const Value &v);
/// Whether `text == id` as the interpreter's `==` says (a foreign id's own `__eq__` may run).
bool text_equals_id(std::string_view text, const Value &id);

/// The first item of a list field, in list order, whose id equals a given one as the interpreter's
/// `==` says (the text "1" is not the integer 1; a text of a class of its own compares by its own
/// `__eq__`). Short lists are searched item by item; longer ones through a hash index of the text
/// ids that the holder keeps lazily and that never answers differently from a search:
/// - items appended since the last look-up (by the add operations or by anyone else) are indexed
///   at the next one;
/// - what the index read (the list, each item's id field, the record and the mapping on the way to
///   it) is marked as watched, so that any later write to it, through the element, a view of it
///   or a replaced record, makes the index rebuild at its next look-up (`watched_writes`);
/// - a list that shrank, was replaced or is gone makes it rebuild as well;
/// - an item whose id is not a text, or that has none, has nothing a write could be counted on
///   (an id given to it later adds a field, entry or record that nothing watched): such items are
///   kept apart and compared at every look-up, ahead of the index's answer;
/// - a foreign id whose `==` is the text's own (a text of a class that keeps the text's comparison)
///   is indexed by its text as long as its class keeps that comparison, so that items and look-ups
///   with such ids cost what texts cost; any other foreign id is kept apart.
/// A comparison may run code that changes the list, the items or the index: the answer is the item
/// that compared equal, held by the answer. Not thread-safe (the server is single-threaded).
class IdIndex {
public:
    /// The item of `list_field` (a field value; anything but a list finds nothing) whose id is `id`.
    /// `slot` is the holder's index, made on first need.
    static Held<Element> find(std::unique_ptr<IdIndex> &slot, const Value *list_field, const Value &id, IdPath path);

    /// Lists up to this length are searched item by item and get no index.
    static constexpr size_t kLinearUpTo = 16;

private:
    Held<Element> lookup(List &list, const Value &id, IdPath path);
    void sync(List &list, IdPath path);

    /// The list indexed, for its identity only: it is never read through, and holds no count (the
    /// list must stay free to go with its holder). A watched list that goes counts as a watched
    /// write, so another list made at its address is never taken for it.
    const List *list_ = nullptr;
    size_t indexed_ = 0;
    uint64_t writes_ = 0;  ///< `watched_writes()` when the index was last brought up to date
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    /// text id -> position of its first item
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> first_;
    std::vector<uint32_t> apart_;  ///< positions of the items without a text id, ascending
    /// Position of one item of each class of foreign ids that `first_` holds by their text (read
    /// through the list, so the index holds nothing of the interpreter's).
    std::vector<uint32_t> text_classes_;
};

/// Checks the keys of an add operation against `defs`, and refuses a none under the mandatory id
/// `id_key` as a value of the wrong type (a start with a nil id must create nothing).
void check_add_args(const ArgDefs &defs, const Dict &kw, const char *id_key);

/// Appends `item` to the list in field `list` of `holder`, making the list when the field holds
/// anything else.
void append_item(Element &holder, Sym list, Element *item);

/// Takes `item` back out of the list in field `list` of `holder` when it is the list's last item (a
/// start that failed after its add operation rolls the addition back so); false otherwise. The
/// holder's look-up no longer finds it, and a retry with the same id works.
bool take_back(Element &holder, Sym list, const Element *item);

/// The element in field `s` of `e`, or null.
Element *element_field(const Element &e, Sym s);

/// The identifier in entry "name" of the `attrs` of the element in field `id` (common subsections).
const Value *id_record_name(const Element &e);
/// Where a common subsection keeps its id.
inline const IdPath kIdRecordName{sym::id, "name"};

}  // namespace kiv
