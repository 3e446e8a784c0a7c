#include "module.h"

namespace merix::python {
void BindFiles(pybind11::module_ &) {}
}  // namespace merix::python
