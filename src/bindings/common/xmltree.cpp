/*
 * Translates between element-tree objects and XML sink events, in both directions. EtSink keeps a
 * stack of open elements: a start event adds an element and pushes it, an end event pops it, and
 * text goes to the top frame. The replay walks existing elements with a stack of iterators and
 * sends the same three events, so it can feed an EtSink as well as a text writer.
 */
#include "common/xmltree.h"

#include <string>

#include "common/texts.h"
#include "xml/writer.h"

namespace kiv::py {

namespace {

// Text that is already clean skips the second buffer; otherwise a cleaned copy is built first.
nb::str clean_text(std::string_view s) {
    if (xml::is_clean(s)) return utf8_str(s);
    std::string out;
    xml::append_clean(out, s);
    return utf8_str(out);
}

}  // namespace

EtSink::EtSink(nb::handle parent) {
    nb::module_ et = nb::module_::import_("xml.etree.ElementTree");
    element_ = et.attr("Element");
    sub_element_ = et.attr("SubElement");
    // The bottom frame stands for the parent and is never popped, so `current()` has a frame to
    // read even after the last element ends.
    stack_.push_back(Frame{nb::borrow(parent), nb::none()});
}

void EtSink::start_element(std::string_view tag, const xml::Attrs &attrs) {
    nb::dict attrib;
    for (const auto &[k, v] : attrs) attrib[clean_text(k)] = clean_text(v);
    nb::str t = utf8_str(tag);
    Frame &top = stack_.back();
    nb::object el = top.el.is_none() ? element_(t, attrib) : sub_element_(top.el, t, attrib);
    // `top` is used up before the push below, which may reallocate the stack and leave the
    // reference dangling.
    top.last_child = el;
    last_ = el;
    if (!first_.is_valid()) first_ = el;
    stack_.push_back(Frame{el, nb::none()});
}

void EtSink::text(std::string_view data) {
    // With the bottom frame alone no element is open, so the text is dropped and the parent's own
    // text stays as it was.
    if (stack_.size() < 2) return;
    Frame &top = stack_.back();
    if (data.empty()) {
        // An element given an empty text has the text "", as when the interpreter sets it.
        if (top.last_child.is_none() && top.el.attr("text").is_none()) top.el.attr("text") = utf8_str("");
        return;
    }
    // Text after a child is that child's tail, as the element tree keeps mixed content.
    nb::handle target = top.last_child.is_none() ? top.el : top.last_child;
    const char *field = top.last_child.is_none() ? "text" : "tail";
    nb::object old = target.attr(field);
    nb::str add = clean_text(data);
    // Successive pieces join: "ab" and then "c" leave "abc" in the same field.
    if (old.is_none()) target.attr(field) = add;
    else target.attr(field) = nb::str(old) + add;
}

void EtSink::end_element() {
    if (stack_.size() > 1) stack_.pop_back();
}

void replay_children(nb::handle root, xml::Sink &sink) {
    struct Frame {
        nb::object iter;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{nb::steal(PyObject_GetIter(root.ptr()))});
    if (!stack.back().iter.is_valid()) throw nb::python_error();
    std::vector<nb::object> open;  // elements whose end (and tail) is still due
    // `stack` holds one frame more than `open`, the one for `root`. When that iterator runs out
    // `open` is empty, so `root` itself gets no end event.
    while (!stack.empty()) {
        PyObject *next = PyIter_Next(stack.back().iter.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on failure; the error indicator alone
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            stack.pop_back();
            if (!open.empty()) {
                nb::object done = open.back();
                open.pop_back();
                // The end goes out before the tail, which belongs to the parent's content:
                // `<b>x</b>y` gives start b, text x, end, text y.
                sink.end_element();
                nb::object tail = done.attr("tail");
                if (!tail.is_none()) sink.text(py::text(tail));
            }
            continue;
        }
        nb::object child = nb::steal(next);
        nb::object tag = child.attr("tag");
        if (!PyUnicode_Check(tag.ptr())) {
            // Comments and processing instructions carry a function as tag: only their tail is text.
            nb::object tail = child.attr("tail");
            if (!tail.is_none()) sink.text(py::text(tail));
            continue;
        }
        xml::Attrs attrs;
        nb::object items = child.attr("attrib").attr("items")();
        for (nb::handle kv : items) attrs.emplace_back(py::text(kv[0]), py::text(kv[1]));
        sink.start_element(py::text(tag), attrs);
        nb::object text = child.attr("text");
        // An empty text is sent too, since a sink may tell it from None, as EtSink does.
        if (!text.is_none()) sink.text(py::text(text));
        open.push_back(child);
        stack.push_back(Frame{nb::steal(PyObject_GetIter(child.ptr()))});
        if (!stack.back().iter.is_valid()) throw nb::python_error();
    }
}

}  // namespace kiv::py
