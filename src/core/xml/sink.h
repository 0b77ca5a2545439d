// XML as a stream of events: elements write themselves to a sink, which builds or prints.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::xml {

/// Attribute names and texts in insertion order.
using Attrs = std::vector<std::pair<std::string, std::string>>;

/// Receives one element tree in document order. Texts may come in several pieces; adjacent pieces
/// belong together. A sink is not required to check names or texts: the writers make them valid.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void start_element(std::string_view tag, const Attrs &attrs) = 0;
    /// Character data inside the innermost open element (after its last child, when it has one).
    /// Empty data marks an element whose text was set to the empty text; writers write nothing.
    virtual void text(std::string_view data) = 0;
    virtual void end_element() = 0;
};

/// Discards everything; for walks whose side effects alone matter.
class NullSink final : public Sink {
public:
    void start_element(std::string_view, const Attrs &) override {}
    void text(std::string_view) override {}
    void end_element() override {}
};

}  // namespace kiv::xml
