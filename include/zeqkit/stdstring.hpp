// Included first into every unit of the modules built for size (see
// cmake/zeqkit.cmake). Under C++20 the C++ library leaves std::string's
// members to be instantiated again in each unit, because its shared library
// holds only those of C++17; each module would then carry its own copy of
// the string operations it uses (about 5 KB per module: replace, insert,
// append, mutate, the copies). With the declaration below those come from
// the C++ library's shared instantiation, as they do for C++17 code. A member
// of C++20 that the compiler then does not inline would stay undefined, and
// the module would not load: importing every module (tests/test_foundation.py)
// shows it.
#pragma once

#include <string>

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
extern template class std::basic_string<char>;
#endif
