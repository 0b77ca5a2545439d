// Report element base (placeholder shape; the element model fills it in).
#pragma once
#include <string>

#include "value/value.h"

namespace kiv {

class Element : public Object {
public:
    /// The interpreter's default `repr` of the object (`<module.Class object at 0x...>`).
    virtual std::string repr() const;
};

}  // namespace kiv
