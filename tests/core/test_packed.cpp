// Children kept packed in their parent's slot: a step's cross reference, log slice and result are
// packed only when nothing could tell the child made again from the one packed, and every reader
// sees the same fields, XML and answers either way.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "element/element.h"
#include "element_helpers.h"
#include "elements/infra.h"
#include "elements/testscript/result.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscript/teststage.h"
#include "server/runner.h"
#include "value/clock.h"

using namespace kiv;
using test::dv;
using test::kw;

namespace {

// The step is given no start time by these requests, yet it has one. Pinning the clock for the
// scope of a test lets two steps built one after the other be compared as exact text, and the
// destructor unpins it so that later tests do not inherit the fixed time.
struct FixedClock {
    FixedClock() { set_fixed_time(DateTime{2024, 5, 1, 8, 0, 0, 0}); }
    ~FixedClock() { set_fixed_time(std::nullopt); }
};

/// Every own field of `e` and of the children it holds, each child made as a read makes it.
std::string describe(const Element &e) {
    std::string out;
    // Going through own_fields() reads the children, so calling this changes how the step holds
    // them: a packed child is an element afterwards. Any check of the packed form has to come
    // before it.
    for (const auto &[s, v] : e.own_fields()) {
        out += sym_name(s) + "=";
        // A child is written as its own fields in braces, recursively, such as "xref={file='t.py';
        // line=3; }; ". A value of element kind that holds no element falls through to repr().
        if (v.is_element() && v.as_element()) out += "{" + describe(*v.as_element()) + "}";
        else out += v.repr();
        out += "; ";
    }
    return out;
}

/// How each slot of a step that can pack holds its value: "packed", "made" or "stand-in".
std::string forms(const Element &step) {
    std::string out;
    // The raw table is looked at instead of find() or get(), because those would make the child
    // and change the very thing being reported.
    const FieldTable &t = step.stored_fields();
    for (Sym s : {sym::xref, sym::logfile, sym::result, sym::extra}) {
        size_t i = t.index_of(s);
        const Value &v = t.value_at(i);
        // Each slot ends in a space, the last one too, so the expected strings in the cases below
        // need their trailing space. The slots come in the fixed order xref, logfile, result,
        // extra.
        out += sym_name(s) + ":" + (v.kind() == Kind::Packed ? "packed" : t.deferred(i) ? "stand-in" : "made") + " ";
    }
    return out;
}

// A child whose dictionary default holds an entry it does not pack before one it packs, and a
// holder whose own dictionary field packs over a default with an entry of its own.
KIV_DECLARE_ELEMENT(Tagged, Element);
// "kind" is in the default but not among the packed entries, so a changed or removed "kind" cannot
// be kept in the packed form. "size" is packed but has no default, and it is listed before "begin"
// so that the packed order differs from the order the dictionary must read back in.
const ClassSpec Tagged::spec{{
    .name = "Tagged",
    .module = "tests.packed",
    .base = &Element::spec,
    .tag = "tagged",
    .fields = {field(sym::attrs, dv({{"kind", Value("k")}, {"begin", Value(0)}}))},
    .packed = {{sym::attrs, "size"}, {sym::attrs, "begin"}},
}};

KIV_DECLARE_ELEMENT(Bearer, Element);
// The two fields cover both ways of packing: logfile is a child element packed by its own class's
// list, while extra is a plain dictionary on the holder that packs "file" and "line" over the
// default entry "keep".
const ClassSpec Bearer::spec{{
    .name = "Bearer",
    .module = "tests.packed",
    .base = &Element::spec,
    .tag = "bearer",
    .fields = {child<Tagged>(sym::logfile), field(sym::extra, dv({{"keep", Value(1)}})).packs({"file", "line"})},
}};

// Each call builds a fresh request with the same id, name and index. Entries in `children` are set
// last, so they follow these three keys and would replace one of the same name.
Dict step_request(std::initializer_list<std::pair<const char *, Value>> children) {
    Dict d = kw({{"id", Value("s1")}, {"name", Value("check a < b")}, {"index", Value("1")}});
    for (const auto &[k, v] : children) d.set(k, v);
    return d;
}

}  // namespace

// The same request builds two steps: one through the segment's add_teststage(), which packs, and
// one through set_args() alone as the reference. Both must give the same XML and the same fields
// at every stage, whichever form the children are in.
TEST(PackedChildren, AStepFromARequestReadsAndWritesAsOneThatKeepsItsChildren) {
    FixedClock clock;
    struct Case {
        const char *why;
        Dict request;
        const char *forms;
    };
    const Value full_xref = dv({{"file", Value("tests/t.py")}, {"line", Value(12)}});
    const Value full_slice = dv({{"filepath", Value("/logs/run.log")}, {"begin", Value(100)}, {"size", Value(512)}});
    // The last slot of each expected string depends on xref as well, since a step's extra takes
    // its file and line from the cross reference when the request has none. Both given makes extra
    // packable; a file alone leaves a dictionary without "line", which stays made although xref
    // itself packs.
    const std::vector<Case> cases = {
        {"every child filled in",
         step_request({{"xref", full_xref}, {"logfile", full_slice}, {"result", dv({{"value", Value("passed")}})}}),
         "xref:packed logfile:packed result:packed extra:packed "},
        {"no child touched", step_request({}), "xref:stand-in logfile:stand-in result:stand-in extra:stand-in "},
        {"an empty file and line 0 keep the defaults",
         step_request({{"xref", dv({{"file", Value("")}, {"line", Value(0)}})}}),
         "xref:packed logfile:stand-in result:stand-in extra:packed "},
        {"only the file of a cross reference", step_request({{"xref", dv({{"file", Value("a.py")}})}}),
         "xref:packed logfile:stand-in result:stand-in extra:made "},
        {"an extra of its own",
         step_request({{"xref", full_xref}, {"extra", dv({{"file", Value("b.py")}, {"line", Value(1)}})}}),
         "xref:packed logfile:stand-in result:stand-in extra:made "},
        {"the slice's size given before its begin, as decimal text",
         step_request({{"logfile", dv({{"size", Value("9")}, {"begin", Value("3")}})}}),
         "xref:stand-in logfile:packed result:stand-in extra:stand-in "},
        {"only the slice's begin", step_request({{"logfile", dv({{"begin", Value(7)}})}}),
         "xref:stand-in logfile:packed result:stand-in extra:stand-in "},
        {"a result with a mode of its own keeps its element",
         step_request({{"result", dv({{"value", Value("failed")}, {"mode", Value("manual")}})}}),
         "xref:stand-in logfile:stand-in result:made extra:stand-in "},
        {"a result given its default mode",
         step_request({{"result", dv({{"value", Value("x")}, {"mode", Value("auto")}})}}),
         "xref:stand-in logfile:stand-in result:packed extra:stand-in "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Ref<TestSegment> sec(new TestSegment(Args{Value("body")}));
        Ref<Element> packed(sec->add_teststage(c.request));
        Ref<TestStage> kept(new TestStage());
        kept->set_args(c.request);
        // The order of the checks matters. The forms are compared before anything reads the step,
        // then again after the XML is written, to show that the writer works from the packed
        // record. Only then does describe() read the children and turn them into elements.
        EXPECT_EQ(forms(*packed), c.forms);
        const std::string xml = test::compact(*kept);
        EXPECT_EQ(test::compact(*packed), xml);
        EXPECT_EQ(forms(*packed), c.forms);  // writing makes nothing
        EXPECT_EQ(describe(*packed), describe(*kept));
        EXPECT_EQ(test::compact(*packed), xml);
        EXPECT_EQ(forms(*packed).find("packed"), std::string::npos);  // every read child is an element again
        // Packed again, it still reads the same.
        packed->pack_children();
        // The children packed here were made from an earlier packed form, so this covers the full
        // round: packed, made, packed again. An entry lost or reordered on the way would show in
        // the XML or in the fields.
        EXPECT_EQ(test::compact(*packed), xml);
        EXPECT_EQ(describe(*packed), describe(*kept));
    }
}

// Each case makes one small change that a packed record could not give back, such as a second
// reference, an extra field or another entry order. Packing must then leave the very same element
// in the slot, not an equal one.
TEST(PackedChildren, AChildThatCouldBeToldApartFromANewOneStaysAnElement) {
    FixedClock clock;
    struct Case {
        const char *why;
        Sym field;
        // `held` lets a case keep references alive until after pack_children() has run. Were they
        // dropped when the change returns, the child would have a single holder again and the case
        // would test nothing.
        std::function<void(Element &child, std::vector<Ref<Object>> &held)> change;
    };
    const std::vector<Case> cases = {
        {"another holder", sym::xref, [](Element &c, auto &held) { held.emplace_back(&c); }},
        {"linked to a parent", sym::xref, [](Element &c, auto &) { c.set_parent(&c); }},
        {"a child linked to it", sym::logfile,
         [](Element &c, auto &held) {
             Ref<Element> other(new Element());
             other->set_parent(&c);
             held.push_back(Ref<Object>(other.get()));
         }},
        {"a field of its own", sym::xref, [](Element &c, auto &) { c.set(intern("note"), Value(1)); }},
        {"a packed field removed", sym::xref, [](Element &c, auto &) { c.erase(sym::line); }},
        {"a container in a packed field", sym::result, [](Element &c, auto &) { c.set(sym::value, Value::list()); }},
        {"a field of its class changed", sym::xref, [](Element &c, auto &) { c.set(sym::tag, Value("ref")); }},
        {"a slice entry more", sym::logfile,
         [](Element &c, auto &) { c.own_dict(sym::attrs).set("mode", Value("a")); }},
        {"slice entries in another order", sym::logfile,
         [](Element &c, auto &) {
             // Erasing "begin" and setting it again moves it behind "size". The entries and their
             // values are equal to before, and only the order tells the dictionary apart.
             Dict &d = c.own_dict(sym::attrs);
             Value begin = *d.find("begin");
             d.erase("begin");
             d.set("begin", begin);
         }},
        {"the slice's dictionary held elsewhere", sym::logfile,
         [](Element &c, auto &held) { held.emplace_back(&c.own_dict(sym::attrs)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Ref<TestStage> step(new TestStage());
        step->set_args(step_request({{"xref", dv({{"file", Value("t.py")}, {"line", Value(3)}})},
                                     {"logfile", dv({{"begin", Value(1)}, {"size", Value(2)}})},
                                     {"result", dv({{"value", Value("passed")}})}}));
        // This raw pointer adds no reference of its own, because an additional holder would by
        // itself keep the child from packing and hide what the case is meant to show.
        Element *child = step->own(c.field)->as_element();
        std::vector<Ref<Object>> held;
        c.change(*child, held);
        // Taken after the change and before packing, so the later comparisons show that
        // pack_children() altered nothing, not that the change had no effect.
        const std::string xml = test::compact(*step), fields = describe(*step);
        step->pack_children();
        const Value *v = step->stored_fields().find(c.field);
        // This has to stop the test on failure: if the child had been packed, its element could be
        // gone, and the lines below still use the raw pointer to it.
        ASSERT_TRUE(v->is_element());
        EXPECT_EQ(v->as_element(), child);
        EXPECT_EQ(test::compact(*step), xml);
        EXPECT_EQ(describe(*step), fields);
        child->erase(sym::parent);  // the loop of "linked to a parent" would outlive the step
    }
}

// Callers keep pointers returned by find() while they read further fields. Making a child
// therefore has to replace the value within its slot and must not shift or reallocate the table.
TEST(PackedChildren, MakingAPackedChildMovesNoOtherField) {
    FixedClock clock;
    Ref<TestSegment> sec(new TestSegment(Args{Value("body")}));
    Element *step = sec->add_teststage(step_request({{"xref", dv({{"file", Value("t.py")}, {"line", Value(3)}})},
                                                     {"logfile", dv({{"begin", Value(1)}, {"size", Value(2)}})},
                                                     {"result", dv({{"value", Value("passed")}})}}));
    ASSERT_EQ(forms(*step), "xref:packed logfile:packed result:packed extra:packed ");
    // A reader holds several fields while others are made: each read must leave the rest in place.
    const Value *name = step->find(sym::name), *id = step->find(sym::id), *start = step->find(sym::starttime);
    // These four reads make the children one by one while the pointers from the earlier reads are
    // still held. Nothing is dereferenced until all are made, so a slot moved by a later read
    // would show up in the checks below.
    const Value *xref = step->find(sym::xref);
    const Value *slice = step->find(sym::logfile);
    const Value *result = step->find(sym::result);
    const Value *extra = step->find(sym::extra);
    EXPECT_EQ(name->as_text(), "check a < b");
    EXPECT_EQ(id->as_text(), "s1");
    EXPECT_EQ(start->kind(), Kind::DateTime);
    EXPECT_EQ(xref->as_element()->get(sym::line).as_int(), 3);
    EXPECT_EQ(slice->as_element()->get(sym::attrs).as_dict().find("size")->as_int(), 2);
    EXPECT_EQ(result->as_element()->get(sym::value).as_text(), "passed");
    // The request has no extra; these entries come from the file and line of the cross reference.
    EXPECT_EQ(extra->repr(), "{'file': 't.py', 'line': 3}");
    // A change through the made child stays, and so does the child until it packs again.
    step->own(sym::result)->as_element()->set(sym::value, Value("failed"));
    EXPECT_EQ(step->find(sym::result), result);
    step->pack_children();
    // The slot is checked through stored_fields() first, since the get() on the next line makes
    // the child again. That get() must return the changed "failed", not the "passed" of the
    // request.
    EXPECT_EQ(step->stored_fields().find(sym::result)->kind(), Kind::Packed);
    EXPECT_EQ(step->get(sym::result).as_element()->get(sym::value).as_text(), "failed");
}

// packed_field() answers a read of one child's field straight from the packed record. Each answer
// is compared with the same field of a real element in a step that was not packed.
TEST(PackedChildren, AFieldReadThroughTheRecordIsTheMadeChildsField) {
    FixedClock clock;
    Ref<TestSegment> sec(new TestSegment(Args{Value("body")}));
    Element *step = sec->add_teststage(
        step_request({{"logfile", dv({{"filepath", Value("/l/a.log")}, {"begin", Value(5)}, {"size", Value(6)}})},
                      {"result", dv({{"value", Value("passed")}})}}));
    Ref<TestStage> kept(new TestStage());
    kept->set_args(
        step_request({{"logfile", dv({{"filepath", Value("/l/a.log")}, {"begin", Value(5)}, {"size", Value(6)}})},
                      {"result", dv({{"value", Value("passed")}})}}));
    struct Read {
        Sym child, field;
    };
    // The reads mix packed values, a dictionary, fields the request never sets, and a name that
    // neither child has, for which both sides must return null.
    for (Read r : {Read{sym::logfile, sym::filepath}, Read{sym::logfile, sym::attrs}, Read{sym::logfile, sym::tag},
                   Read{sym::result, sym::value}, Read{sym::result, sym::attrs}, Read{sym::result, sym::date_format},
                   Read{sym::result, intern("missing")}}) {
        SCOPED_TRACE(sym_name(r.child) + "." + sym_name(r.field));
        const Value &rec = *step->stored_fields().find(r.child);
        ASSERT_EQ(rec.kind(), Kind::Packed);
        // The answer may refer to this value, so it has to live as long as `got` is used.
        Value scratch;
        const Value *got = step->packed_field(r.child, rec, r.field, scratch);
        const Value *want = kept->get(r.child).as_element()->find(r.field);
        // Only whether each pointer is null is compared, as the two point into different objects.
        // It ends the test on a mismatch, so `want` can be dereferenced below whenever `got` is
        // set.
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got) {
            EXPECT_EQ(got->repr(), want->repr());
        }
    }
    EXPECT_EQ(step->stored_fields().find(sym::logfile)->kind(), Kind::Packed);  // reading made nothing
}

TEST(PackedChildren, AStepStoppedThroughTheServerGoesBackToItsPackedFormWithItsSlice) {
    server::Runner r;
    const std::string log = ::testing::TempDir() + "kiv_packed.log";
    // Seven bytes, "before" and the newline, are in the log before the step starts, which is why
    // its slice begins at 7. The temporary stream closes at the end of the statement, so the bytes
    // are in the file before the server looks.
    std::ofstream(log) << "before\n";
    // Adds the host and pid registered below to every request, so that each call acts on the same
    // client's context.
    auto call = [&](const char *name, std::initializer_list<std::pair<const char *, Value>> keys) {
        Value d = dv(keys);
        d.as_dict().set("clienthost", Value("h"));
        d.as_dict().set("pid", Value("1"));
        return r.call(name, {d});
    };
    r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
    call("start_testsuite", {{"name", "j"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}});
    call("start_jobrun", {});
    call("start_testscript", {{"logfilepath", Value(log)}});
    call("start_testcase", {{"tcid", "tc"}, {"logfilepath", Value(log)}});
    // The context moves on as each level starts, so the test case has to be fetched now, before
    // the segment and step replace it. The same goes for the step further down, before it is
    // stopped.
    Value tc = r.clients.get_client_ctx(Value("h"), Value("1"));
    call("start_testsegment", {{"sectionid", "sec"}, {"logfilepath", Value(log)}});
    call("start_teststage", {{"id", "1"},
                             {"index", "1"},
                             {"logfilepath", Value(log)},
                             {"name", "s"},
                             {"continue_", true},
                             {"xref", dv({{"file", Value("t.py")}, {"line", Value(8)}})}});
    Value step = r.clients.get_client_ctx(Value("h"), Value("1"));
    // Appending keeps the first seven bytes in place and adds twelve more, so stopping the step
    // must record begin 7 and size 12.
    std::ofstream(log, std::ios::app) << "twelve bytes";
    call("stop_teststage", {{"result", dv({{"value", Value("failed")}})}});
    EXPECT_EQ(forms(*step.as_element()), "xref:packed logfile:packed result:packed extra:packed ");
    const std::string xml = test::compact(*step.as_element());
    EXPECT_NE(xml.find("<logfile begin=\"7\" size=\"12\">kiv_packed.log</logfile>"), std::string::npos) << xml;
    EXPECT_NE(xml.find(">failed</result>"), std::string::npos) << xml;
    describe(*step.as_element());  // every child made again
    EXPECT_EQ(test::compact(*step.as_element()), xml);
    // A result recorded on the test case packs it there too.
    call("stop_testsegment", {});
    // With the step and the segment both stopped, the client's context is the test case again, so
    // the result lands there.
    call("set_result", {{"result", dv({{"value", Value("passed")}})}});
    const Value *res = tc.as_element()->stored_fields().find(sym::result);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->kind(), Kind::Packed);
    EXPECT_EQ(tc.as_element()->get(sym::result).as_element()->get(sym::value).as_text(), "passed");
}

// Packing leaves out the default entries of the class, so it is possible only while those are
// untouched. Changing "keep" or "kind", or removing "kind", keeps the dictionary made even when
// the packed entries are set.
TEST(PackedChildren, ADictionaryWithEntriesOfItsClassPacksOnlyWhatDiffersAndReadsBackInItsOrder) {
    using Edits = std::vector<std::pair<const char *, Value>>;  // an entry set, or removed when none
    struct Case {
        const char *why;
        Edits slice, extra;
        const char *forms;
    };
    // In the first case "size" is set before "begin", yet "begin" already has its place from the
    // default and "size" is appended. The dictionary is therefore kind, begin, size, and the
    // packed record must read back in that order.
    const std::vector<Case> cases = {
        {"the packed entries set",
         {{"size", Value(9)}, {"begin", Value(5)}},
         {{"file", Value("f.py")}, {"line", Value(4)}},
         "packed packed"},
        {"an entry of the class changed",
         {{"size", Value(9)}, {"kind", Value("other")}},
         {{"keep", Value(2)}, {"file", Value("f.py")}, {"line", Value(4)}},
         "made made"},
        {"an entry of the class removed",
         {{"kind", Value()}, {"size", Value(9)}},
         {{"file", Value("f.py")}},
         "made made"},
    };
    auto apply = [](Dict &d, const Edits &edits) {
        for (const auto &[k, v] : edits)
            if (v.is_none()) d.erase(k);
            else d.set(k, v);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Ref<Bearer> b(new Bearer());
        apply(b->own(sym::logfile)->as_element()->own_dict(sym::attrs), c.slice);
        apply(b->own_dict(sym::extra), c.extra);
        const std::string xml = test::compact(*b), fields = describe(*b);
        b->pack_children();
        std::string got;
        for (Sym s : {sym::logfile, sym::extra})
            got += std::string(got.empty() ? "" : " ") +
                   (b->stored_fields().find(s)->kind() == Kind::Packed ? "packed" : "made");
        EXPECT_EQ(got, c.forms);
        // Only the first case gets here with a packed slice, so the literal text below can be that
        // case's values. It is read through the record, before describe() makes the child.
        if (const Value &rec = *b->stored_fields().find(sym::logfile); rec.kind() == Kind::Packed) {
            Value scratch;
            EXPECT_EQ(b->packed_field(sym::logfile, rec, sym::attrs, scratch)->repr(),
                      "{'kind': 'k', 'begin': 5, 'size': 9}");
        }
        EXPECT_EQ(test::compact(*b), xml);
        EXPECT_EQ(describe(*b), fields);
    }
}
