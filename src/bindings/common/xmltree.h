// Element-tree side of the XML events: a sink that builds `xml.etree.ElementTree` elements, and the
// replay of such elements as events into any sink.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "xml/sink.h"

namespace kiv::py {

namespace nb = nanobind;

/// Builds element-tree elements under `parent` (or a standalone root when `parent` is None).
/// Texts are cleaned of characters that XML cannot hold.
class KIV_PY_API EtSink final : public xml::Sink {
public:
    explicit EtSink(nb::handle parent);
    void start_element(std::string_view tag, const xml::Attrs &attrs) override;
    void text(std::string_view data) override;
    void end_element() override;
    /// The element that new children go under.
    nb::handle current() const { return stack_.back().el; }
    /// The element most recently started (the root, for a standalone tree).
    nb::object last_started() const { return last_; }
    /// The first element started: the root of a standalone tree.
    nb::object first_started() const { return first_; }

private:
    struct Frame {
        nb::object el;
        nb::object last_child;
    };
    nb::object element_, sub_element_;
    std::vector<Frame> stack_;
    nb::object last_, first_;
};

/// Sends the children of element-tree element `el` (and their tails) to `sink`, in document order.
/// Iterative: the depth of `el` costs heap, not stack.
KIV_PY_API void replay_children(nb::handle el, xml::Sink &sink);

}  // namespace kiv::py
