// Element classes declared as data: building from a spec, constructor arguments, all-or-nothing
// set_args with its targets, and the server's context look-ups taken from the specs.
#include <gtest/gtest.h>

#include <algorithm>

#include "element_helpers.h"

#include "element/element.h"
#include "elements/infra.h"
#include "elements/testscript.h"
#include "elements/testsuite.h"
#include "errors/errors.h"
#include "server/context.h"
#include "xml/writer.h"

using namespace kiv;
using kiv::test::compact;
using kiv::test::dv;
using kiv::test::error_text;
using kiv::test::kw;

namespace {

const Sym s_mode = intern("mode"), s_value = intern("value"), s_leaf = intern("leaf"), s_notes = intern("notes"),
          s_more = intern("more"), s_extra = intern("extra"), s_kind = intern("kind"), s_opts = intern("opts"),
          s_tags = intern("tags"), s_loud = intern("loud"), s_only = intern("only"), s_late = intern("late");

Value attrs_of(const char *k, const char *v) {
    Value d = Value::dict();
    d.as_dict().set(k, Value(v));
    return d;
}

// A record whose set_args requires a value and keeps its mode as an attribute.
KIV_DECLARE_ELEMENT(Leaf, Element);
const ClassSpec Leaf::spec{{
    .name = "Leaf",
    .module = "tests.spec",
    .base = &Element::spec,
    .tag = "leaf",
    .fields = {field(sym::attrs, attrs_of("mode", "auto")), field(s_value, "")},
    .keys = {{key("mode", TypeTag::Text).into_attr("mode"), key("value", TypeTag::Text).mandatory()}},
}};

// Takes its fields from keyword values (without checks) and ignores the others; no parameters.
KIV_DECLARE_ELEMENT(Marked, Element);
const ClassSpec Marked::spec{{
    .name = "Marked",
    .module = "tests.spec",
    .base = &Element::spec,
    .tag = "marked",
    .fields = {field(s_value, "").kw(), field(s_kind, "k")},
    .init_kw = InitKw::Accept,
}};

void shout(Element &e, const Value &v) { e.set(s_loud, Value("called:" + v.str())); }

// One key of every kind of target.
KIV_DECLARE_ELEMENT(Holder, Element);
const ClassSpec Holder::spec{{
    .name = "Holder",
    .module = "tests.spec",
    .base = &Element::spec,
    .tag = "holder",
    .fields = {from_param(sym::name, 0), field(s_kind, "a"), child<Leaf>(s_leaf), field(s_notes, Value::list()),
               field(s_more, Value::list()), field(s_extra, Value::dict()), field(sym::file, "orig"),
               field(s_tags, Value::list()), field(s_opts, Value())},
    .params = {{param("name", Value("anon"), TypeSpec::of(TypeTag::Text))}},
    .init_kw = InitKw::SetArgs,
    .keys = {{key("name", TypeTag::Text), key("kind", TypeTag::Text).allowed({"a", "b"}), key("leaf").nested({s_leaf}),
              key("note", TypeTag::Text).append({s_notes}),
              key("leaves", TypeTag::Dict).append_new({s_more}, maker<Leaf>(), true), key("extra", TypeTag::Dict),
              key("file", TypeTag::Text).when_truthy(), key("tags"),
              key("opts", TypeTag::Dict).with({key("size", TypeTag::Int).mandatory()}), key("shout").calls(&shout),
              key("only", TypeTag::Int).check_only()}},
}};

void note_init(Element &e, Args &a) {
    const Value *n = e.own(s_notes);
    n->as_list().items.push_back(Value("init:" + a.pos.at(0).str()));
}

// A subclass that inherits the constructor and set_args, replaces the tag and adds a field and a step.
class Special : public Holder {
    KIV_ELEMENT(Special, Holder)
};
const ClassSpec Special::spec{{
    .name = "Special",
    .module = "tests.spec",
    .base = &Holder::spec,
    .tag = "special",
    .fields = {field(s_late, 1)},
    .init = &note_init,
}};

// Hands every keyword value on to its leaf as well.
KIV_DECLARE_ELEMENT(Outer, Element);
const ClassSpec Outer::spec{{
    .name = "Outer",
    .module = "tests.spec",
    .base = &Element::spec,
    .tag = "outer",
    .fields = {child<Leaf>(s_leaf)},
    .keys = {{key("name", TypeTag::Text)}},
    .forward = {s_leaf},
}};

// A subclass of a context class that declares no kind of its own.
class OwnScript : public TestScript {
    KIV_ELEMENT(OwnScript, TestScript)
};
const ClassSpec OwnScript::spec{{.name = "OwnScript", .module = "tests.spec", .base = &TestScript::spec}};

std::vector<std::string> names(const Element &e) {
    std::vector<std::string> out;
    for (const auto &[s, v] : e.own_fields()) out.push_back(sym_name(s));
    return out;
}

}  // namespace

TEST(ClassSpec, BuildsFieldsInClassOrderWithFreshContainers) {
    Ref<Holder> a(new Holder()), b(new Holder({Value("b")}));
    EXPECT_EQ(names(*a), (std::vector<std::string>{"tag", "name", "kind", "leaf", "notes", "more", "extra", "file",
                                                   "tags", "opts"}));
    EXPECT_EQ(a->get(sym::name).str(), "anon");
    EXPECT_EQ(b->get(sym::name).str(), "b");
    a->own(s_notes)->as_list().items.push_back(Value("x"));
    a->get(s_leaf).as_element()->own_dict(sym::attrs).set("mode", Value("changed"));
    EXPECT_TRUE(b->get(s_notes).as_list().items.empty());  // no two elements share a default container
    EXPECT_EQ(compact(*b->get(s_leaf).as_element()), "<leaf mode=\"auto\"><value /></leaf>");

    // The base's fields first, the subclass's tag in the base tag's place, then its fields and its step.
    Ref<Special> s(new Special(Args{{}, kw({{"name", Value("sp")}, {"note", Value("n")}})}));
    std::vector<std::string> expected = names(*a);
    expected.push_back("late");
    EXPECT_EQ(names(*s), expected);
    EXPECT_EQ(s->get(sym::tag).str(), "special");
    EXPECT_EQ(s->get(s_notes).repr(), "['init:sp', 'n']");  // the step runs before the keywords apply
    EXPECT_TRUE(s->class_spec().is_a(Holder::spec) && !Holder::spec.is_a(Special::spec));
}

TEST(ClassSpec, ConstructorArgumentsAreBoundAsTheInterpreterBindsThem) {
    struct Case {
        Args args;
        std::string error;  // empty: builds
    };
    std::vector<Case> cases = {
        {{}, ""},
        {{Value("x")}, ""},
        {{{}, kw({{"name", Value("x")}, {"kind", Value("b")}})}, ""},
        {{Value("x"), Value("y")}, "Holder.__init__() takes from 1 to 2 positional arguments but 3 were given"},
        {{{Value("x")}, kw({{"name", Value("y")}})}, "Holder.__init__() got multiple values for argument 'name'"},
        {{Value(3)}, "Holder.__init__() argument 'name' must be str, not int"},
        // keyword values go to set_args, with its checks
        {{{}, kw({{"kind", Value("z")}})},
         "StrInvalidOptionError('z', 'kind', ['a', 'b']): The provided value 'z' is not valid.\nThe value of string "
         "'kind' should be in {a, b}"},
    };
    for (auto &c : cases) {
        Args args = c.args;
        EXPECT_EQ(error_text([&] { Ref<Holder> h(new Holder(std::move(args))); }), c.error);
    }
    EXPECT_EQ(error_text([] { Ref<Leaf> l(new Leaf({Value(1)})); }),
              "Leaf.__init__() takes 1 positional argument but 2 were given");
    EXPECT_EQ(error_text([] {
                  Ref<Leaf> l(new Leaf({{}, kw({{"x", Value(1)}})}));
              }),
              "Leaf.__init__() got an unexpected keyword argument 'x'");
    Ref<Marked> m(new Marked(Args{{}, kw({{"value", Value(3)}, {"kind", Value("x")}, {"other", Value(1)}})}));
    EXPECT_EQ(names(*m), (std::vector<std::string>{"tag", "value", "kind"}));
    EXPECT_EQ(m->get(s_value).repr(), "3");  // stored as given
    EXPECT_EQ(m->get(s_kind).repr(), "'k'");  // not marked: the keyword is ignored
    EXPECT_EQ(error_text([] { Ref<Marked> x(new Marked({Value(1)})); }),
              "Marked.__init__() takes 1 positional argument but 2 were given");
    std::vector<ParamSpec> two = {param("a"), param("b"), param("c")};
    Args none;
    EXPECT_EQ(error_text([&] { bind_params("", "f", two, none, false); }),
              "f() missing 3 required positional arguments: 'a', 'b', and 'c'");
}

TEST(ClassSpec, SetArgsAppliesEveryKindOfTarget) {
    Ref<Holder> h(new Holder());
    Value leaf = h->get(s_leaf);
    h->set_args(kw({{"name", Value("n")},
                    {"kind", Value("b")},
                    {"leaf", dv({{"value", Value("passed")}, {"mode", Value("override")}})},
                    {"note", Value("first")},
                    {"leaves", dv({{"value", Value("v")}})},
                    {"extra", Value()},
                    {"file", Value("")},
                    {"tags", Value::list({Value("t")})},
                    {"opts", dv({{"size", Value(2)}})},
                    {"shout", Value(5)},
                    {"only", Value(7)},
                    {"pid", Value("ignored")}}));
    EXPECT_EQ(h->get(sym::name).str(), "n");
    EXPECT_EQ(h->get(s_kind).str(), "b");
    EXPECT_EQ(h->get(s_leaf).as_element(), leaf.as_element());  // nested keys change the held element
    EXPECT_EQ(compact(*leaf.as_element()), "<leaf mode=\"override\"><value>passed</value></leaf>");
    EXPECT_EQ(h->get(s_notes).repr(), "['first']");
    ASSERT_EQ(h->get(s_more).as_list().items.size(), 1u);
    EXPECT_EQ(compact(*h->get(s_more).as_list().items[0].as_element()), "<leaf mode=\"auto\"><value>v</value></leaf>");
    EXPECT_EQ(h->get(s_extra).repr(), "{}");  // none where a dictionary is expected: an empty one
    EXPECT_EQ(h->get(sym::file).str(), "orig");  // an empty value leaves a `when_truthy` field alone
    EXPECT_EQ(h->get(s_tags).repr(), "['t']");
    EXPECT_EQ(h->get(s_opts).repr(), "{'size': 2}");
    EXPECT_EQ(h->get(s_loud).str(), "called:5");
    EXPECT_FALSE(h->own(s_only));
    EXPECT_FALSE(h->own(intern("pid")));
}

TEST(ClassSpec, AFailedSetArgsChangesNothing) {
    struct Case {
        const char *what;
        Value bad;  // the failing key's value, under its key
        const char *key;
        std::string error;
    };
    std::vector<Case> cases = {
        {"allowed values", Value("z"), "kind",
         "StrInvalidOptionError('z', 'kind', ['a', 'b']): The provided value 'z' is not valid.\nThe value of string "
         "'kind' should be in {a, b}"},
        {"nested type", dv({{"value", Value(1)}}), "leaf",
         "TypeMismatchError(<class 'str'>, <class 'int'>, 'value'): Expecting <class 'str'>, Got <class 'int'>, for "
         "value"},
        {"nested none is an empty dictionary", Value(), "leaf",
         "MissingArgError('value'): Argument value not provided"},
        {"new element's mandatory key", dv({{"mode", Value("m")}}), "leaves",
         "MissingArgError('value'): Argument value not provided"},
        {"sub-definition", dv({}), "opts", "MissingArgError('size'): Argument size not provided"},
        {"list never replaced by a non-list", Value("x"), "tags",
         "TypeMismatchError(<class 'list'>, <class 'str'>, 'tags'): Expecting <class 'list'>, Got <class 'str'>, for "
         "tags"},
        {"nor by none", Value(), "tags",
         "TypeMismatchError(<class 'list'>, <class 'NoneType'>, 'tags'): Expecting <class 'list'>, Got <class "
         "'NoneType'>, for tags"},
    };
    for (auto &c : cases) {
        Ref<Holder> h(new Holder());
        std::string before = compact(*h);
        // Good keys of every kind travel with the bad one; none of them may be applied.
        Dict args = kw({{"name", Value("n")},
                        {"note", Value("x")},
                        {"leaves", dv({{"value", Value("v")}})},
                        {"shout", Value(1)},
                        {"extra", dv({{"k", Value(1)}})}});
        if (std::string(c.key) != "leaf") args.set("leaf", dv({{"value", Value("ok")}}));
        args.set(c.key, c.bad);
        EXPECT_EQ(error_text([&] { h->set_args(args); }), c.error) << c.what;
        EXPECT_EQ(compact(*h), before) << c.what;
    }

    // Keyword values handed on whole to another element are checked there first too.
    Ref<Outer> o(new Outer());
    std::string before = compact(*o);
    EXPECT_EQ(
        error_text([&] {
            o->set_args(kw({{"name", Value("n")}, {"mode", Value(2)}, {"value", Value("v")}}));
        }),
        "TypeMismatchError(<class 'str'>, <class 'int'>, 'mode'): Expecting <class 'str'>, Got <class 'int'>, for "
        "mode");
    EXPECT_EQ(compact(*o), before);
    o->set_args(kw({{"name", Value("n")}, {"value", Value("v")}}));
    EXPECT_EQ(compact(*o), "<outer><leaf mode=\"auto\"><value>v</value></leaf><name>n</name></outer>");
}

TEST(ClassSpec, ContextTraitsComeFromTheSpecs) {
    using namespace kiv::server;
    Ref<TestSuite> suite(new TestSuite());
    Ref<OwnScript> own(new OwnScript({Value("/logs/s.log"), Value(2)}));
    bool exact = false;
    EXPECT_EQ(context_kind(element_value(suite.get()), &exact), CtxKind::TestSuite);
    EXPECT_TRUE(exact);
    EXPECT_EQ(context_kind(element_value(own.get()), &exact), CtxKind::TestScript);  // inherited from the base
    EXPECT_FALSE(exact);
    EXPECT_EQ(own->get_logfilepath(), "/logs/s.log");  // the base's constructor, parameters and targets
    Ref<Holder> plain(new Holder());
    EXPECT_EQ(context_kind(element_value(plain.get())), CtxKind::Other);

    EXPECT_EQ(kind_class_text(CtxKind::TestScript), "<class 'tavrin.kivreport.testscript.TestScript'>");
    EXPECT_EQ(kind_of_class_name("TestSuite"), CtxKind::TestSuite);
    EXPECT_EQ(kind_of_class_name("Holder"), CtxKind::Other);
    EXPECT_EQ(stop_request_of(CtxKind::TestSuite)->method, "stop_testsuite");
    EXPECT_FALSE(stop_request_of(CtxKind::Other));
    auto infra = stop_request_of(CtxKind::InfraHandlerSection);
    ASSERT_TRUE(infra);
    EXPECT_TRUE(infra->positional);
    EXPECT_EQ(stop_request_of_tag("testscript")->method, "stop_testscript");
    auto common = stop_request_of_tag("commonVerify");
    ASSERT_TRUE(common);
    EXPECT_EQ(common->method, "stop_commonverify");
    EXPECT_TRUE(common->result_first);
    EXPECT_FALSE(stop_request_of_tag("section")->result_first);
    EXPECT_FALSE(stop_request_of_tag("nosuchtag"));
}

// Class names are interned while the library's statics are set up; a spec that read a name before
// it was interned would hold symbol 0 (`tag`) in its place, so two of its fields would collide.
TEST(ClassSpec, EveryDeclaredFieldHasItsOwnName) {
    ASSERT_GT(class_specs().size(), 50u);
    for (const ClassSpec *c : class_specs()) {
        std::vector<Sym> seen;
        for (const FieldInit &f : c->fields) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), f.name), 0) << c->full_name() << "." << sym_name(f.name);
            seen.push_back(f.name);
            // The tag is a text or a constructor parameter, never a time, a span or an element.
            if (f.name == sym::tag) {
                EXPECT_TRUE(f.from == FieldInit::From::Param || (f.from == FieldInit::From::Value && f.value.is_text()))
                    << c->full_name();
            }
        }
        if (c->children) {
            for (Sym s : *c->children) EXPECT_NE(s, sym::tag) << c->full_name();
        }
    }
}
