#include "element/element.h"

#include <cstdio>

namespace kiv {

std::string Element::repr() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<Element object at %p>", static_cast<const void *>(this));
    return buf;
}

}  // namespace kiv
