// Argument forms shared by traverse and compare.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace tovlex::py {

// A str as a one-item list, or any other sequence of str as its items in order. Anything else
// (a non-str item included) is the ArgumentError "{param} must be a string or list of strings".
std::vector<std::string> str_or_str_list(PyObject* obj, const char* param);

}  // namespace tovlex::py
