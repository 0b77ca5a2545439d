/*
 * Writes the report as XML: a root element with its namespace attributes around the test suite,
 * and lists whose items each become an element of one shared tag. Both classes keep their content
 * in the element's fields, which callers may replace, so readers check what a field holds before
 * using it. The text form and the file form of the report both run the root's generate_dom and
 * differ only in where the output goes.
 */
#include "element/toplevel.h"

#include "element/containers.h"

namespace kiv {

const ClassInfo &PlainList::class_info() {
    static const ClassInfo *info =
        make_class_info("PlainList", "tavrin.kivreport.toplevel.plainlist", &Element::class_info());
    return *info;
}

PlainList::PlainList(Value tag, const ClassInfo *info) : Element(info) {
    set(sym::tag, std::move(tag));
    set(sym::items, Value::list());
}

// A tuple is replaced like any other unusable value, because append() adds to the list in place.
// What the field held before is not carried over.
List &PlainList::items() {
    Value *v = own(sym::items);
    if (!v || !v->is_list() || v->as_list().is_tuple) {
        set(sym::items, Value::list());
        // Looked up again, since `v` may be null or refer to the value just replaced.
        v = own(sym::items);
    }
    return v->as_list();
}

// Only reads: a missing or non-list `items` counts as 0 and stays as it is, where items() would
// put a new list there.
size_t PlainList::size() const {
    const Value *v = find(sym::items);
    return v && v->is_list() ? v->as_list().items.size() : 0;
}

void PlainList::generate_dom(xml::Sink &sink) {
    const Value *v = find(sym::items);
    if (!v || !v->is_list()) return;
    Ref<List> list(&v->as_list());  // held: an item's text form may run code that replaces `items`
    Value tagv = get_tag();
    std::string tag = tagv.is_text() ? tagv.as_text() : safe_str(tagv);
    // The size is read anew in each round and the item is copied, because the code that safe_str
    // may run can also grow or shrink this same list.
    for (size_t i = 0; i < list->items.size(); ++i) {
        const Value item = list->items[i];
        sink.start_element(tag, {});
        // Items are meant to be texts; anything else is written in its text form, none as no text.
        if (item.is_text()) sink.text(item.as_text());
        else if (!item.is_none()) sink.text(safe_str(item));
        sink.end_element();
    }
}

// ---------------------------------------------------------------------------------------------

std::string kivreport_namespace() { return std::string("http://") + KIV_SCHEMA_HOST + "/xml/schema/kivreport"; }

const ClassInfo &KivReport::class_info() {
    static const ClassInfo *info =
        make_class_info("KivReport", "tavrin.kivreport.toplevel.kivreport_top", &Element::class_info());
    return *info;
}

KivReport::KivReport(const ClassInfo *info) : Element(info) {
    set(sym::tag, Value("kivreport"));
    set(sym::testsuite, element_value(new TestSuite()));
    Ref<Dict> ns(new Dict());
    std::string uri = kivreport_namespace();
    ns->set("xmlns", Value(uri));
    ns->set("xmlns:xsi", Value("http://www.w3.org/2001/XMLSchema-instance"));
    ns->set("xmlns:schemaLocation", Value(uri + ".xsd"));
    set(sym::NSMAP, Value(ns));
    set(sym::dom_root, Value());
}

void KivReport::generate_dom(xml::Sink &sink) {
    DepthGuard depth;
    xml::Attrs attrs;
    // Attributes come out in the order of the dictionary. An `NSMAP` that is not a dictionary
    // gives a root without attributes.
    if (const Value *ns = find(sym::NSMAP); ns && ns->is_dict())
        for (const auto &[k, v] : ns->as_dict().items) attrs.emplace_back(k, v.is_text() ? v.as_text() : safe_str(v));
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    Value suite = get(sym::testsuite);
    // Without a usable suite the document is still complete, with an empty root.
    if (suite.is_element() && suite.as_element()) suite.as_element()->generate_dom(sink);
    sink.end_element();
}

std::string KivReport::pretty_xml() {
    xml::Output out;
    xml::PrettyWriter w(out);
    generate_dom(w);
    return out.take();
}

void KivReport::write_pretty(const std::string &path) {
    // Streams into a temporary file; the report is replaced only once the whole document is written.
    xml::write_file_atomic(path, [this](xml::Output &out) {
        xml::PrettyWriter w(out);
        generate_dom(w);
    });
}

}  // namespace kiv
