// The spec of a test script's handler entry, and the test of its type.
#include "elements/testscriptinitinfo/testscriptkivhandler.h"

#include "elements/names.h"
#include "errors/errors.h"
#include "log/log.h"
#include "log/trace.h"

// Field names that only this file uses.
namespace kiv::sym {
// Describes a handler entry and restricts its type on two paths. Construction runs take_type
// through the spec's init hook, while set_args relies on check_args before it changes anything.
// Both end in check_type, which logs and throws for a bad value, so the field keeps what it held.
KIV_SYM(criteria, "criteria")
}  // namespace kiv::sym

namespace kiv {

const char *const TestScriptKivHandler::kLoggerName = "tavrin.kivreport.testscriptinitinfo.testscriptkivhandler";

namespace {

/// A type other than exactly "testcase" or "section" is logged at error level and refused.
void check_type(const Value &type) {
    // The match is exact: "Section" and the empty text are refused, and so is a value that is not
    // text.
    if (type.is_text() && (type.as_text() == "testcase" || type.as_text() == "section")) return;
    log::Logger(TestScriptKivHandler::kLoggerName)
        .error("type of kivhandler in a testscript should be testcase or section. " + safe_str(type) +
               " is not a valid value");
    // The thrown error carries only a general message; the refused value appears in the log line
    // alone.
    throw ServerError(FaultCode::InvalidOptionError, faultmsg::invalid_option());
}

// The type field is not marked kw like its neighbours, so its keyword is taken here, after the
// check. Without one the default "testcase" stays.
void take_type(Element &self, Args &args) {
    if (const Value *t = args.kw.find("type")) {
        check_type(*t);
        self.set(sym::type, *t);
    }
}

}  // namespace

const ClassSpec TestScriptKivHandler::spec{{
    .name = "TestScriptKivHandler",
    .module = "tavrin.kivreport.testscriptinitinfo.testscriptkivhandler",
    .base = &Element::spec,
    .doc = "One handler entry of a test script: the handler procedure's name, the kind of section it "
           "serves (testcase or section) and the criteria under which it is invoked.\n\n"
           "Schema: <xs:element name=\"kivhandler\" minOccurs=\"0\" maxOccurs=\"unbounded\"><xs:complexType>"
           "<xs:sequence><xs:element name=\"name\" type=\"xs:string\"/><xs:element name=\"type\" type=\"xs:string\"/>"
           "<xs:element name=\"criteria\" type=\"xs:string\"/></xs:sequence></xs:complexType></xs:element>",
    .tag = "kivhandler",
    .children = {{sym::name, sym::type, sym::criteria}},
    .fields = {field(sym::name, "").kw(), field(sym::type, "testcase"), field(sym::criteria, "").kw()},
    .init_kw = InitKw::Accept,
    .init = &take_type,
    .keys = {{key("name", TypeTag::Text), key("criteria", TypeTag::Text), key("type", TypeTag::Text)}},
}};

void TestScriptKivHandler::check_args(const Dict &kw) const {
    // The general key checks come first, so a dictionary they refuse never reaches the logging in
    // check_type.
    Element::check_args(kw);
    if (const Value *t = kw.find("type")) check_type(*t);
}

}  // namespace kiv
