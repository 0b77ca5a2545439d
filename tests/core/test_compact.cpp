// The compact forms of values and element storage at their edges: texts around the inline limit,
// packed date-times, integers at the 64-bit limits, field tables that grow and shrink, attribute
// tables that change, and the weak parent link.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "element/element.h"
#include "element/fields.h"
#include "element_helpers.h"
#include "elements/infra.h"
#include "elements/names.h"
#include "elements/testscript/teststage.h"
#include "elements/toplevel/kivreport_top.h"
#include "value/clock.h"
#include "value/value.h"
#include "xml/writer.h"

using namespace std::literals;
using namespace kiv;

namespace {

constexpr size_t kInline = Value::kInlineText;

/// Every way a value is carried: made, copied, moved, copy- and move-assigned over a value that owns
/// something, stored in a list, a dictionary and an element field. Each must read back as `v` reads.
void expect_carried(const Value &v, const std::string &why) {
    SCOPED_TRACE(why);
    const std::string repr = v.repr();
    Value copy(v);
    EXPECT_EQ(copy.repr(), repr);
    EXPECT_TRUE(copy.equals(v));
    Value moved(std::move(copy));
    EXPECT_EQ(moved.repr(), repr);
    EXPECT_TRUE(copy.is_none());  // NOLINT(bugprone-use-after-move): a moved-from value is none
    Value assigned(std::string(40, 'o'));
    assigned = v;
    EXPECT_EQ(assigned.repr(), repr);
    Value move_assigned(Value::list({Value(std::string(30, 'l'))}));
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.repr(), repr);
    Value l = Value::list({v, Value(1), v});
    EXPECT_EQ(l.as_list().items[2].repr(), repr);
    Value d = Value::dict();
    d.as_dict().set("k", v);
    EXPECT_EQ(d.as_dict().find("k")->repr(), repr);
    Ref<Element> e(new Element());
    e->set(sym::name, Value(1));
    e->set(sym::path, v);
    e->set(sym::name, v);
    EXPECT_EQ(e->own(sym::name)->repr(), repr);
    EXPECT_EQ(e->own(sym::path)->repr(), repr);
}

TEST(CompactText, LengthsAroundTheInlineLimit) {
    struct Case {
        std::string text;
        bool inline_;
    };
    const Case cases[] = {
        {"", true},
        {"a", true},
        {"12345678", true},  // 8 bytes
        {"123456789", true},  // 9 bytes
        {std::string(kInline - 1, 'x'), true},
        {std::string(kInline, 'x'), true},
        {std::string(kInline + 1, 'x'), false},
        {std::string(4096, 'y'), false},
        {std::string("nul\0inside", 10), true},
        {std::string("a long text with a nul\0in the middle", 36), false},
        // Non-ASCII ending exactly at the limit, and one byte past it.
        {std::string(kInline - 2, 'a') + "\xc3\xa9", true},  // 2-byte é ends at the limit
        {std::string(kInline - 1, 'a') + "\xc3\xa9", false},  // ... and crosses it
        {std::string(kInline - 3, 'a') + "\xe2\x82\xac", true},  // 3-byte €
        {std::string(kInline - 2, 'a') + "\xe2\x82\xac", false},
        {std::string(kInline - 4, 'a') + "\xf0\x9f\x98\x80", true},  // 4-byte emoji
        {std::string(kInline - 3, 'a') + "\xf0\x9f\x98\x80", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        Value v(c.text);
        EXPECT_EQ(v.text_inline(), c.inline_);
        EXPECT_EQ(v.as_text(), c.text);
        EXPECT_EQ(v.as_text().size(), c.text.size());
        EXPECT_EQ(v.str(), c.text);
        EXPECT_EQ(v.truthy(), !c.text.empty());
        EXPECT_EQ(Value(std::string_view(c.text)).as_text(), c.text);
        expect_carried(v, c.text);
    }
}

TEST(CompactText, ReprOfNonAsciiAtTheLimit) {
    // The representation walks code points; one split at the inline limit would show as escapes.
    EXPECT_EQ(Value(std::string(kInline - 2, 'a') + "\xc3\xa9").repr(),
              "'" + std::string(kInline - 2, 'a') + "\xc3\xa9'");
    EXPECT_EQ(Value(std::string(kInline - 1, 'a') + "\xc3\xa9").repr(),
              "'" + std::string(kInline - 1, 'a') + "\xc3\xa9'");
    EXPECT_EQ(Value(std::string(kInline - 4, 'a') + "\xf0\x9f\x98\x80").repr(),
              "'" + std::string(kInline - 4, 'a') + "\xf0\x9f\x98\x80'");
}

TEST(CompactText, ReplacedByTextsOfOtherLengthsInPlace) {
    const std::string lengths[] = {"", "short", std::string(kInline, 'i'), std::string(200, 'h'), "x"};
    Value v;
    Ref<Element> e(new Element());
    for (const std::string &s : lengths) {
        v = Value(s);
        EXPECT_EQ(v.as_text(), s);
        e->set(sym::name, Value(s));
        EXPECT_EQ(e->get(sym::name).as_text(), s);
        ASSERT_EQ(e->own_fields().size(), 1u);
    }
}

TEST(CompactText, LongTextsAreSharedByCopiesAndByEqualStoredTexts) {
    const std::string path = "/var/log/run/a-long-task-log-path.log";
    Value a(path), copy(a);
    EXPECT_TRUE(copy.shares_text_with(a));
    copy = Value("other text, long enough for a block");  // the one changed lets go of the block
    EXPECT_EQ(a.as_text(), path);
    // Equal texts made apart and stored in fields and dictionaries end up in one block.
    Ref<Element> e1(new Element()), e2(new Element());
    e1->set(sym::path, Value(path));
    e2->set(sym::path, Value(path));
    Value d = Value::dict();
    d.as_dict().set("file", Value(path));
    EXPECT_TRUE(e1->get(sym::path).shares_text_with(e2->get(sym::path)));
    EXPECT_TRUE(d.as_dict().find("file")->shares_text_with(e1->get(sym::path)));
    // Short texts and texts that differ keep their own forms.
    e2->set(sym::name, Value(path + "x"));
    EXPECT_FALSE(e2->get(sym::name).shares_text_with(e1->get(sym::path)));
    EXPECT_EQ(e2->get(sym::name).as_text(), path + "x");
    // The last holder frees the block wherever it goes: elements first, then a copy held by
    // another thread, then the dictionary.
    Value held_elsewhere;
    std::thread([&] {
        Value mine = e1->get(sym::path);
        held_elsewhere = mine;
        Ref<Element> there(new Element());
        there->set(sym::path, mine);  // that thread's own store of recent texts
    }).join();
    e1 = nullptr;
    e2 = nullptr;
    EXPECT_EQ(held_elsewhere.as_text(), path);
    held_elsewhere = Value();
    EXPECT_EQ(d.as_dict().find("file")->as_text(), path);
}

TEST(CompactDateTime, RoundTripsAndTexts) {
    struct Case {
        DateTime d;
        const char *str, *repr;
    };
    auto at = [](int y, int mo, int d, int h, int mi, int s, int us, std::optional<int64_t> off) {
        return DateTime{y, uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), us, off};
    };
    const Case cases[] = {
        {at(2024, 5, 1, 8, 0, 0, 0, {}), "2024-05-01 08:00:00", "datetime.datetime(2024, 5, 1, 8, 0)"},
        {at(2024, 5, 1, 8, 0, 0, 999999, {}), "2024-05-01 08:00:00.999999",
         "datetime.datetime(2024, 5, 1, 8, 0, 0, 999999)"},
        {at(1, 1, 1, 0, 0, 0, 0, {}), "0001-01-01 00:00:00", "datetime.datetime(1, 1, 1, 0, 0)"},
        {at(9999, 12, 31, 23, 59, 59, 999999, {}), "9999-12-31 23:59:59.999999",
         "datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)"},
        {at(2024, 5, 1, 8, 0, 0, 0, 0), "2024-05-01 08:00:00+00:00",
         "datetime.datetime(2024, 5, 1, 8, 0, tzinfo=datetime.timezone.utc)"},
        {at(2024, 5, 1, 8, 0, 0, 123456, 19800'000000), "2024-05-01 08:00:00.123456+05:30",
         "datetime.datetime(2024, 5, 1, 8, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(seconds=19800)))"},
        {at(2024, 5, 1, 8, 0, 0, 1, -86399'999999), "2024-05-01 08:00:00.000001-23:59:59.999999",
         "datetime.datetime(2024, 5, 1, 8, 0, 0, 1, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
         "microseconds=1)))"},
        {at(2024, 5, 1, 8, 0, 0, 0, 1), "2024-05-01 08:00:00+00:00:00.000001",
         "datetime.datetime(2024, 5, 1, 8, 0, tzinfo=datetime.timezone(datetime.timedelta(microseconds=1)))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.repr);
        Value v(c.d);
        EXPECT_EQ(v.as_datetime(), c.d);
        EXPECT_EQ(v.str(), c.str);
        EXPECT_EQ(v.repr(), c.repr);
        expect_carried(v, c.repr);
    }
}

TEST(CompactDateTime, PartsBeyondThePackedRangeAreKept) {
    // Not made by the interpreter, but a native caller may: such a date-time is boxed, not cut.
    const DateTime odd[] = {
        {20000, 1, 1, 0, 0, 0, 0, {}},
        {-5, 1, 1, 0, 0, 0, 0, {}},
        {2024, 5, 1, 8, 0, 0, 2'000'000, {}},
        {2024, 5, 1, 8, 0, 0, 0, std::numeric_limits<int64_t>::max()},
        {2024, 5, 1, 8, 0, 0, 0, std::numeric_limits<int64_t>::min()},
    };
    for (const DateTime &d : odd) {
        Value v(d);
        EXPECT_EQ(v.as_datetime(), d);
        Value copy(v);
        EXPECT_EQ(copy.as_datetime(), d);
        EXPECT_TRUE(copy.equals(v));
    }
}

TEST(CompactInt, SixtyFourBitLimits) {
    struct Case {
        int64_t i;
        const char *text;
    };
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<int64_t>::min() + 1, "-9223372036854775807"},
        {int64_t(1) << 53, "9007199254740992"},
    };
    for (const Case &c : cases) {
        Value v(c.i);
        EXPECT_EQ(v.as_int(), c.i);
        EXPECT_EQ(v.str(), c.text);
        expect_carried(v, c.text);
    }
    EXPECT_TRUE(Value(int64_t(1) << 53).equals(Value(double(int64_t(1) << 53))));
    EXPECT_FALSE(Value(std::numeric_limits<int64_t>::max()).equals(Value(9223372036854775807.0)));
}

TEST(CompactValue, EveryKindSurvivesTheTable) {
    const Value kinds[] = {
        Value(),
        Value(true),
        Value(false),
        Value(2.5),
        Value(TimeSpan{-1}),
        Value(Bytes{"\x00\xff"s}),
        Value(TypeTag::DateTime),
        Value::tuple({Value("t")}),
        Value::list({Value(std::string(50, 'z'))}),
    };
    for (const Value &v : kinds) expect_carried(v, v.repr());
}

// --- field tables -------------------------------------------------------------------------------

std::vector<std::string> names(const Element &e) {
    std::vector<std::string> out;
    for (const auto &[s, v] : e.own_fields()) out.push_back(sym_name(s) + "=" + v.str());
    return out;
}

TEST(FieldTable, OrderAcrossGrowthReplacementAndRemoval) {
    Ref<Element> e(new Element());
    std::vector<std::string> expected;
    // Enough fields to grow the table several times, with texts on both sides of the inline limit.
    for (int i = 0; i < 40; ++i) {
        std::string value = std::string(size_t(i), 'v');
        e->set(intern("f" + std::to_string(i)), Value(value));
        expected.push_back("f" + std::to_string(i) + "=" + value);
    }
    EXPECT_EQ(names(*e), expected);
    EXPECT_GE(e->own_fields().capacity(), 40u);

    e->set(intern("f3"), Value(int64_t(3)));  // a replacement keeps its place
    expected[3] = "f3=3";
    EXPECT_TRUE(e->erase(intern("f0")));  // the first, a middle and the last go
    EXPECT_TRUE(e->erase(intern("f20")));
    EXPECT_TRUE(e->erase(intern("f39")));
    EXPECT_FALSE(e->erase(intern("f39")));
    expected.erase(expected.begin() + 39);
    expected.erase(expected.begin() + 20);
    expected.erase(expected.begin());
    e->set(intern("f0"), Value("back"));  // a removed name comes back at the end
    expected.push_back("f0=back");
    EXPECT_EQ(names(*e), expected);
    EXPECT_EQ(e->own(intern("f21"))->as_text(), std::string(21, 'v'));
    EXPECT_EQ(e->own(intern("f20")), nullptr);
}

TEST(FieldTable, IteratorsReadLikeThePairsTheyStandFor) {
    Ref<Element> e(new Element());
    e->set(sym::name, Value("n"));
    e->set(sym::path, Value(7));
    const auto &f = e->own_fields();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f.begin()->first, sym::name);
    EXPECT_EQ(f[1].second.as_int(), 7);
    EXPECT_EQ(f.back().first, sym::path);
    EXPECT_EQ(f.end() - f.begin(), 2);
    EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const auto &kv) { return kv.second.is_text(); }), 1);
}

TEST(FieldTable, ABuiltElementHasNoSlackBeyondItsAllocatorChunk) {
    Ref<Element> e(new Element());
    for (Sym s : {sym::name, sym::path, sym::file, sym::id, sym::version}) e->set(s, Value(1));
    // Grown one slot at a time: at most the slots the allocator's chunk rounding leaves (16 bytes).
    EXPECT_LE(e->own_fields().capacity(), e->own_fields().size() + 1);
}

TEST(FieldTable, LaidOutFieldsStoreOnlyWhatDiffersFromTheirClass) {
    // A cross reference builds tag "xref", file "" and line "" from its class: nothing stored. Each
    // step edits the fields and gives the order and values they then read in, and how many values
    // the table stores.
    struct Step {
        const char *what;
        std::function<void(Element &)> edit;
        const char *fields;
        size_t stored;
    };
    const Step steps[] = {
        {"fresh", [](Element &) {}, "tag='xref' file='' line=''", 0},
        {"a value of its own", [](Element &e) { e.set(sym::file, Value("a.py")); }, "tag='xref' file='a.py' line=''",
         1},
        {"the class's value again", [](Element &e) { e.set(sym::file, Value("")); }, "tag='xref' file='' line=''", 0},
        // Values that compare equal to the class's but read otherwise are the element's own.
        {"an integer 0 for a text", [](Element &e) { e.set(sym::line, Value(0)); }, "tag='xref' file='' line=0", 1},
        {"False for the integer", [](Element &e) { e.set(sym::line, Value(false)); }, "tag='xref' file='' line=False",
         1},
        {"None", [](Element &e) { e.set(sym::line, Value()); }, "tag='xref' file='' line=None", 1},
        {"a long text", [](Element &e) { e.set(sym::tag, Value(std::string(40, 't'))); },
         "tag='tttttttttttttttttttttttttttttttttttttttt' file='' line=None", 2},
        {"a field of no layout", [](Element &e) { e.set(sym::name, Value("n")); },
         "tag='tttttttttttttttttttttttttttttttttttttttt' file='' line=None name='n'", 3},
        // A laid-out field removed and assigned again goes to the end, its class's value or not.
        {"removed", [](Element &e) { EXPECT_TRUE(e.erase(sym::file)); },
         "tag='tttttttttttttttttttttttttttttttttttttttt' line=None name='n'", 3},
        {"back at the end", [](Element &e) { e.set(sym::file, Value("")); },
         "tag='tttttttttttttttttttttttttttttttttttttttt' line=None name='n' file=''", 4},
        {"the first removed", [](Element &e) { EXPECT_TRUE(e.erase(sym::tag)); }, "line=None name='n' file=''", 3},
        {"the named ones removed",
         [](Element &e) {
             EXPECT_TRUE(e.erase(sym::name));
             EXPECT_TRUE(e.erase(sym::file));
         },
         "line=None", 1},
        // Behind a field of its layout, a field is named (and stored), even at its class's value.
        {"the class's tag", [](Element &e) { e.set(sym::tag, Value("xref")); }, "line=None tag='xref'", 2},
        {"line as its class has it", [](Element &e) { e.set(sym::line, Value("")); }, "line='' tag='xref'", 1},
    };
    Ref<Element> e(new XRef());
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.edit(*e);
        std::string got;
        for (const auto &[sym, v] : e->own_fields()) got += (got.empty() ? "" : " ") + sym_name(sym) + "=" + v.repr();
        EXPECT_EQ(got, s.fields);
        EXPECT_EQ(e->own_fields().stored(), s.stored);
        EXPECT_EQ(e->own_fields().size(), size_t(std::count(got.begin(), got.end(), '=')));
    }
    // With nothing behind it, a laid-out field removed and assigned again takes its own place.
    Ref<Element> fresh(new XRef());
    EXPECT_TRUE(fresh->erase(sym::line));
    fresh->set(sym::line, Value(""));
    EXPECT_EQ(fresh->own_fields().back().first, sym::line);
    EXPECT_EQ(fresh->own_fields().stored(), 0u);
    // A field changed in place through its pointer is this element's alone.
    Ref<Element> other(new XRef());
    *e->own(sym::tag) = Value("mine");
    EXPECT_EQ(other->get(sym::tag).as_text(), "xref");
    EXPECT_EQ(Ref<Element>(new XRef())->get(sym::tag).as_text(), "xref");
}

TEST(FieldTable, WatchedFieldsCountTheirChangesAndCostNothing) {
    Ref<Element> e(new XRef()), unwatched(new XRef());
    e->set(sym::line, Value(7));  // laid out, stored
    e->set(sym::name, Value("n"));  // named
    const Value *line = std::as_const(*e).own(sym::line);
    const size_t stored = e->own_fields().stored(), room = e->own_fields().capacity();
    const uint64_t before = watched_writes();
    // Marking reads: it stores nothing, moves nothing and counts nothing.
    for (Sym s : {sym::file, sym::line, sym::name}) ASSERT_NE(e->watch(s), nullptr);
    EXPECT_EQ(e->own_fields().stored(), stored);
    EXPECT_EQ(e->own_fields().capacity(), room);
    EXPECT_EQ(std::as_const(*e).own(sym::line), line);
    EXPECT_EQ(watched_writes(), before);
    struct Step {
        const char *what;
        std::function<void(Element &)> edit;
        bool counts;
    };
    const Step steps[] = {
        {"laid-out field given the class's value it reads", [](Element &x) { x.set(sym::file, Value("")); }, false},
        {"laid-out field given a value of its own", [](Element &x) { x.set(sym::file, Value("a.py")); }, true},
        {"the same value again", [](Element &x) { x.set(sym::file, Value("a.py")); }, false},
        {"the class's value again", [](Element &x) { x.set(sym::file, Value("")); }, true},
        {"stored laid-out field, same value", [](Element &x) { x.set(sym::line, Value(7)); }, false},
        {"an equal value of another kind", [](Element &x) { x.set(sym::line, Value(7.0)); }, true},
        {"taken for change", [](Element &x) { x.own(sym::line); }, true},
        {"named field, same value", [](Element &x) { x.set(sym::name, Value("n")); }, false},
        {"named field changed", [](Element &x) { x.set(sym::name, Value("m")); }, true},
        {"named field removed", [](Element &x) { x.erase(sym::name); }, true},
        {"laid-out field removed", [](Element &x) { x.erase(sym::file); }, true},
        {"the same field of an element never watched", [&](Element &) { unwatched->set(sym::file, Value("b")); },
         false},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        const uint64_t n = watched_writes();
        st.edit(*e);
        EXPECT_EQ(watched_writes() != n, st.counts);
    }
    // The marks stay through the moves of a growing table.
    for (int i = 0; i < 40; ++i) e->set(intern("watched_test_" + std::to_string(i)), Value(i));
    const uint64_t n = watched_writes();
    e->set(sym::line, Value(8));
    EXPECT_NE(watched_writes(), n);
    const uint64_t m = watched_writes();
    e->set(sym::name, Value("back"));  // removed, so no longer watched
    EXPECT_EQ(watched_writes(), m);
}

TEST(FieldTable, ABuiltStepWritesAndReadsAsBeforeWhateverItStores) {
    set_fixed_time(DateTime{2024, 5, 1, 8, 0, 0, 0});
    Ref<TestStage> a(new TestStage()), b(new TestStage());
    // `b` gets every plain field assigned the value it already reads (copies of the values, so
    // that none is the class's own): the table stores nothing more, and both write the same.
    std::vector<std::pair<Sym, Value>> fields;
    for (const auto &[s, v] : b->own_fields())
        if (!v.is_element() && !v.is_list() && !v.is_dict())
            fields.emplace_back(s, v.is_text() ? Value(v.as_text().str()) : v);
    const size_t stored = b->own_fields().stored();
    EXPECT_LT(stored, b->own_fields().size());
    for (const auto &[s, v] : fields) b->set(s, v);
    EXPECT_EQ(b->own_fields().stored(), stored);
    EXPECT_EQ(test::compact(*a), test::compact(*b));
    set_fixed_time(std::nullopt);
}

TEST(FieldTable, ValuesMadeByReadsMoveNothingAndRejoinTheTableWhenItNextGrows) {
    // A step's table laid out as its build leaves it: every field of the layout present, the
    // deferred ones standing in (nothing stored), the others holding values of their own.
    const FieldLayout &l = *TestStage::spec.layout();
    FieldTable t(&TestStage::spec);
    ASSERT_TRUE(t.use_layout());
    std::vector<Sym> order, deferred;
    for (const FieldLayout::Slot &slot : l.slots) {
        order.push_back(slot.sym);
        if (slot.decl) {
            EXPECT_TRUE(t.assign_deferred(slot.sym, slot.value));
            deferred.push_back(slot.sym);
        } else {
            t.assign(slot.sym, Value("own " + sym_name(slot.sym) + std::string(24, '.')));
        }
    }
    t.shrink_to_fit();
    ASSERT_GE(deferred.size(), 4u);
    const size_t own = order.size() - deferred.size();
    EXPECT_EQ(t.stored(), own);
    auto syms = [&] {
        std::vector<Sym> got;
        for (const auto &[sym, v] : t) got.push_back(sym);
        return got;
    };
    auto made = [](Sym s) { return Value::list({Value("made " + sym_name(s))}); };
    // Pointers a reader holds, with what they read, checked after every change below.
    std::vector<std::tuple<Sym, const Value *, std::string>> held;
    for (Sym s : order)
        if (std::find(deferred.begin(), deferred.end(), s) == deferred.end())
            held.emplace_back(s, t.find(s), t.find(s)->repr());
    auto still_held = [&](const char *when) {
        SCOPED_TRACE(when);
        for (const auto &[s, p, repr] : held) {
            EXPECT_EQ(t.find(s), p) << sym_name(s);
            EXPECT_EQ(p->repr(), repr) << sym_name(s);  // read through the pointer: the sanitizer checks it
        }
    };

    // Reads make the deferred fields, last first: no value moves, the order stays the layout's.
    for (size_t n = 0; n < deferred.size(); ++n) {
        const Sym s = deferred[deferred.size() - 1 - n];
        const size_t i = t.index_of(s);
        ASSERT_TRUE(t.deferred(i));
        t.store_at(i, made(s));
        EXPECT_FALSE(t.deferred(i));
        held.emplace_back(s, t.find(s), made(s).repr());
        still_held(sym_name(s).c_str());
        EXPECT_EQ(t.stored(), own + n + 1);
        EXPECT_EQ(t.held_aside(), n + 1);
    }
    EXPECT_EQ(syms(), order);

    // Made again in place (a made child packed, say): the same slot, nothing else moves.
    const Sym first = deferred.front();
    t.store_at(t.index_of(first), Value("repacked"));
    std::get<2>(held.back()) = "'repacked'";
    still_held("replaced in place");

    // Written: a value made by a read is replaced where it is, or removed.
    const Sym second = deferred[1];
    t.assign(second, Value("written"));
    EXPECT_EQ(t.find(second)->as_text(), "written");
    EXPECT_EQ(syms(), order);
    EXPECT_TRUE(t.erase(second));
    EXPECT_EQ(t.held_aside(), deferred.size() - 1);
    std::erase_if(held, [&](const auto &h) { return std::get<0>(h) == second; });
    for (const auto &[s, p, repr] : held) EXPECT_EQ(t.find(s)->repr(), repr) << sym_name(s);  // a write may move them

    // Assigned again, it comes back at the end; the table grows for it (or fits itself after), and
    // takes the made values in: the same values holding the same containers, in the same order.
    std::vector<std::pair<Sym, std::string>> values;
    for (const auto &[sym, v] : t) values.emplace_back(sym, v.repr());
    values.emplace_back(second, "'back'");
    const List *list = &t.find(deferred.back())->as_list();
    t.assign(second, Value("back"));
    t.shrink_to_fit();
    EXPECT_EQ(t.held_aside(), 0u);
    EXPECT_EQ(t.stored(), t.size());
    std::vector<std::pair<Sym, std::string>> after;
    for (const auto &[sym, v] : t) after.emplace_back(sym, v.repr());
    EXPECT_EQ(after, values);
    EXPECT_EQ(&t.find(deferred.back())->as_list(), list);
    std::vector<Sym> expected = order;
    std::erase(expected, second);
    expected.push_back(second);
    EXPECT_EQ(syms(), expected);

    // A field that stands in again after a side block was made without room for it: a read can
    // still make it aside.
    const Sym last = deferred.back();
    const size_t mid = t.index_of(deferred[2]);
    EXPECT_TRUE(t.assign_deferred(deferred[2], l.slots[l.index_of(deferred[2])].value));
    EXPECT_TRUE(t.deferred(mid));
    t.store_at(mid, made(deferred[2]));  // the side block made now has room for this one only
    EXPECT_EQ(t.held_aside(), 1u);
    EXPECT_TRUE(t.assign_deferred(last, l.slots[l.index_of(last)].value));
    EXPECT_TRUE(t.deferred(t.index_of(last)));
    held.clear();
    for (Sym s : order)
        if (s != last) held.emplace_back(s, t.find(s), t.find(s)->repr());
    t.store_at(t.index_of(last), made(last));
    EXPECT_EQ(t.find(deferred[2])->repr(), made(deferred[2]).repr());
    still_held("made after standing in again");
    EXPECT_EQ(t.find(last)->repr(), made(last).repr());
    EXPECT_EQ(syms(), expected);
    // Dropped with values aside: the sanitizer's leak check sees both blocks given back.
}

TEST(FieldTable, ATableWhoseClassDefersNothingCostsNoMore) {
    // No word of its own for values made aside: the class pointer carries it while there is one.
    EXPECT_EQ(sizeof(FieldTable), 2 * sizeof(void *));
    Ref<Element> e(new XRef());
    const size_t room = e->stored_fields().capacity();
    for (const auto &[s, v] : e->own_fields()) EXPECT_NE(e->find(s), nullptr) << sym_name(s);
    EXPECT_EQ(e->stored_fields().stored(), 0u);
    EXPECT_EQ(e->stored_fields().held_aside(), 0u);
    EXPECT_EQ(e->stored_fields().capacity(), room);
    EXPECT_EQ(&e->class_spec(), &XRef::spec);
}

// --- attribute tables ---------------------------------------------------------------------------

/// The pretty form without its declaration line.
std::string pretty(Element &e) {
    xml::Output out;
    xml::PrettyWriter w(out);
    e.generate_dom(w);
    std::string text = out.take();
    return text.substr(text.find('\n') + 1);
}

TEST(AttributeTable, AddedReplacedRemoved) {
    struct Step {
        enum { Set, Erase } op;
        std::string key;
        Value value;
        const char *xml;
    };
    const std::string long_value(30, 'L');
    const Step steps[] = {
        {Step::Set, "id", Value("1.2"), "<step id=\"1.2\"/>\n"},
        {Step::Set, "begin", Value(int64_t(4096)), "<step id=\"1.2\" begin=\"4096\"/>\n"},
        {Step::Set, "id", Value(long_value), "<step id=\"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLL\" begin=\"4096\"/>\n"},
        {Step::Set, "a-key-longer-than-the-inline-limit", Value("\xc3\xa9"),
         "<step id=\"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLL\" begin=\"4096\" "
         "a-key-longer-than-the-inline-limit=\"\xc3\xa9\"/>\n"},
        {Step::Erase, "id", Value(), "<step begin=\"4096\" a-key-longer-than-the-inline-limit=\"\xc3\xa9\"/>\n"},
        {Step::Set, "id", Value("x"),
         "<step begin=\"4096\" a-key-longer-than-the-inline-limit=\"\xc3\xa9\" id=\"x\"/>\n"},
        {Step::Erase, "begin", Value(), "<step a-key-longer-than-the-inline-limit=\"\xc3\xa9\" id=\"x\"/>\n"},
        {Step::Erase, "a-key-longer-than-the-inline-limit", Value(), "<step id=\"x\"/>\n"},
        {Step::Erase, "id", Value(), "<step/>\n"},
    };
    Ref<Element> e(new Element());
    e->set(sym::tag, Value("step"));
    for (const Step &s : steps) {
        SCOPED_TRACE(s.xml);
        Dict &attrs = e->own_dict(sym::attrs);
        if (s.op == Step::Set) attrs.set(s.key, s.value);
        else EXPECT_TRUE(attrs.erase(s.key));
        EXPECT_EQ(pretty(*e), s.xml);
    }
    EXPECT_EQ(e->own_dict(sym::attrs).size(), 0u);
}

TEST(AttributeTable, KeysAroundTheInlineLimitFindAndCopy) {
    const std::string keys[] = {"",
                                "k",
                                std::string(TextKey::kInline, 'k'),
                                std::string(TextKey::kInline + 1, 'k'),
                                std::string(TextKey::kInline - 1, 'a') + "\xc3\xa9",
                                std::string(300, 'K')};
    Value d = Value::dict();
    int n = 0;
    for (const std::string &k : keys) d.as_dict().set(k, Value(n++));
    // Past the linear scan: the same keys through the hash index, and in a copy.
    for (int i = 0; i < 10; ++i) d.as_dict().set("pad" + std::to_string(i), Value());
    Dict copy(d.as_dict());
    n = 0;
    for (const std::string &k : keys) {
        SCOPED_TRACE(k.size());
        ASSERT_NE(d.as_dict().find(k), nullptr);
        EXPECT_EQ(d.as_dict().find(k)->as_int(), n);
        EXPECT_EQ(copy.find(k)->as_int(), n);
        const TextKey &key = copy.items[size_t(n)].first;
        EXPECT_EQ(key, k);
        EXPECT_EQ(std::string(key.c_str()), k.substr(0, k.find('\0')));
        EXPECT_EQ(key.c_str()[key.size()], '\0');
        ++n;
    }
    EXPECT_TRUE(copy.erase(keys[3]));
    EXPECT_EQ(copy.find(keys[3]), nullptr);
    EXPECT_EQ(copy.find(keys[4])->as_int(), 4);
    EXPECT_EQ(d.as_dict().find(keys[3])->as_int(), 3);  // the copy owns its keys
}

// --- the parent link ----------------------------------------------------------------------------

TEST(ParentLink, AssignedNoneReplacedRemovedAndOutlived) {
    Ref<Element> child(new Element());
    EXPECT_FALSE(child->parent_assigned());
    child->set_parent(nullptr);
    EXPECT_TRUE(child->parent_assigned());
    EXPECT_EQ(child->get_parent(), nullptr);
    Ref<Element> sibling(new Element());
    {
        Ref<Element> a(new Element()), b(new Element());
        child->set_parent(a.get());
        sibling->set_parent(a.get());
        EXPECT_EQ(child->get_parent(), a.get());
        child->set_parent(b.get());
        EXPECT_EQ(child->get_parent(), b.get());
        EXPECT_EQ(sibling->get_parent(), a.get());
    }
    // Both parents died: the link reads as none and the cells they left are freed with the children.
    EXPECT_EQ(child->get_parent(), nullptr);
    EXPECT_EQ(sibling->get_parent(), nullptr);
    EXPECT_TRUE(child->parent_assigned());
    EXPECT_TRUE(child->erase(sym::parent));
    EXPECT_FALSE(child->parent_assigned());
    EXPECT_FALSE(child->erase(sym::parent));
    child->set_parent(child.get());  // a loop to itself is released with the element
    EXPECT_EQ(child->get_parent(), child.get());
}

// An element in the middle keeps its own link up inside the cell its children hold, once it has
// one: the link up survives the cell being made, replaced, removed, and either end dying.
TEST(ParentLink, AnElementWithAParentAndChildrenKeepsBothLinks) {
    for (bool parent_first : {true, false}) {
        SCOPED_TRACE(parent_first);
        Ref<Element> top(new Element()), other(new Element()), mid(new Element()), leaf(new Element());
        if (parent_first) mid->set_parent(top.get());
        leaf->set_parent(mid.get());  // makes the cell of `mid`
        if (!parent_first) mid->set_parent(top.get());
        EXPECT_EQ(mid->get_parent(), top.get());
        EXPECT_EQ(leaf->get_parent(), mid.get());
        mid->set_parent(other.get());
        EXPECT_EQ(mid->get_parent(), other.get());
        EXPECT_TRUE(mid->erase(sym::parent));
        EXPECT_FALSE(mid->parent_assigned());
        EXPECT_EQ(leaf->get_parent(), mid.get());
        mid->set_parent(top.get());
        top = nullptr;  // the parent dies: the middle's link reads as none, the leaf's is untouched
        EXPECT_EQ(mid->get_parent(), nullptr);
        EXPECT_TRUE(mid->parent_assigned());
        EXPECT_EQ(leaf->get_parent(), mid.get());
        mid->set_parent(other.get());
        mid = nullptr;  // the middle dies while the leaf holds its cell and it holds the other's
        EXPECT_EQ(leaf->get_parent(), nullptr);
        Ref<Element> late(new Element());
        late->set_parent(other.get());
        EXPECT_EQ(late->get_parent(), other.get());
    }
}

TEST(ElementSize, TheHeaderStaysSmall) {
    // A run holds its elements by the million: virtual table, count, fields (which know the class
    // and its layout), one link (to its parent, or to its own cell that holds that link); the
    // small-block classes hold it without a header.
    EXPECT_LE(sizeof(Element), 40u);
    EXPECT_EQ(sizeof(Value), 16u);
}

}  // namespace

TEST(FieldTable, CountsTheBitsOfEveryMaskAsTheLibraryDoes) {
    // Single bits, runs from either end, alternating patterns and a pseudo-random spread.
    std::vector<uint32_t> masks = {0u, ~0u, 0x55555555u, 0xAAAAAAAAu, 0x80000001u};
    for (int i = 0; i < 32; ++i) {
        masks.push_back(uint32_t(1) << i);
        masks.push_back((uint32_t(1) << i) - 1);
        masks.push_back(~((uint32_t(1) << i) - 1));
    }
    for (uint32_t x = 0x9E3779B9u, i = 0; i < 1000; ++i) masks.push_back(x = x * 1664525u + 1013904223u);
    for (uint32_t m : masks) EXPECT_EQ(count_bits(m), size_t(std::popcount(m))) << std::hex << m;
}
