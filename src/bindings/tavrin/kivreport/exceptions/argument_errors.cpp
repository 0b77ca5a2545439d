// tavrin.kivreport.exceptions.argument_errors: the six errors of the keyword-argument checker.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/common.h"
#include "common/texts.h"
#include "errors/errors.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;
using kiv::py::item_texts;
using kiv::py::text;

namespace {

void set_message(nb::handle self, const std::string &message) { nb::setattr(self, "message", nb::str(message.c_str(), message.size())); }

nb::object error_str(nb::handle self) {
    nb::str r = nb::repr(self);
    return nb::str("{}: {}").format(r, nb::str(self.attr("message")));
}

}  // namespace

NB_MODULE(argument_errors, m) {
    kiv::py::init_common();
    nb::tuple bases = nb::make_tuple(nb::handle(PyExc_Exception));
    auto make = [&](const char *name, nb::object init, const char *doc) {
        nb::dict ns;
        ns["__init__"] = init;
        ns["__str__"] = nb::cpp_function(error_str, nb::is_method());
        ns["__doc__"] = doc;
        kiv::py::make_class(m, name, bases, ns);
    };

    make("MissingArgError",
         nb::cpp_function(
             [](nb::handle self, nb::handle arg) {
                 nb::object msg = nb::str("Argument %s not provided").attr("__mod__")(arg);
                 nb::setattr(self, "message", msg);
             },
             nb::is_method(), "arg"_a.none() = ""),
         "A mandatory argument is absent.");
    make("TypeMismatchError",
         nb::cpp_function(
             [](nb::handle self, nb::handle expecting, nb::handle got, nb::handle var_name) {
                 std::string e = text(expecting), g = text(got), v = text(var_name);
                 set_message(self, argmsg::type_mismatch(e, g, v));
             },
             nb::is_method(), "expecting"_a.none() = "", "got"_a.none() = "", "var_name"_a.none() = ""),
         "A value has none of the allowed types.");
    make("DictInvalidKeyError",
         nb::cpp_function(
             [](nb::handle self, nb::handle k, nb::handle dict_name, nb::handle valid_keys) {
                 std::string ks = text(k), n = text(dict_name);
                 set_message(self, argmsg::dict_invalid_key(ks, n, item_texts(valid_keys)));
             },
             nb::is_method(), "k"_a.none() = "", "dict_name"_a.none() = "", "valid_keys"_a.none() = nb::none()),
         "A dictionary holds a key that is not allowed.");
    make("StrInvalidOptionError",
         nb::cpp_function(
             [](nb::handle self, nb::handle k, nb::handle str_name, nb::handle valid_keys) {
                 std::string ks = text(k), n = text(str_name);
                 set_message(self, argmsg::str_invalid_option(ks, n, item_texts(valid_keys)));
             },
             nb::is_method(), "k"_a.none() = "", "str_name"_a.none() = "", "valid_keys"_a.none() = nb::none()),
         "A text is not one of the allowed values.");
    make("DictMissingMandatoryKeyError",
         nb::cpp_function(
             [](nb::handle self, nb::handle k, nb::handle dict_name, nb::handle mand_keys) {
                 auto keys = item_texts(mand_keys);
                 std::string n = text(dict_name), ks = text(k);
                 set_message(self, argmsg::dict_missing_mandatory_key(ks, n, keys));
             },
             nb::is_method(), "k"_a.none() = "", "dict_name"_a.none() = "", "mand_keys"_a.none() = nb::none()),
         "A dictionary lacks a mandatory key.");
    make("InvalidArgumentError",
         nb::cpp_function(
             [](nb::handle self, nb::handle arg_name, nb::handle accepted_args) {
                 auto names = item_texts(accepted_args);
                 set_message(self, argmsg::invalid_argument(text(arg_name), names));
             },
             nb::is_method(), "arg_name"_a.none(), "accepted_args"_a.none()),
         "A restricted check met an argument name outside the definition list.");
}
