// A sequence of plain values that keeps its first N in place and only the
// rest on the heap: for a list a call builds and drops that is nearly always
// short (no allocation per call then). Keeps no state beyond the object.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace zeqkit {

template <class T, std::size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds plain values");

public:
    void push_back(const T& v) {
        if (m_n < N) m_in[m_n] = v;
        else m_more.push_back(v);
        ++m_n;
    }
    std::size_t size() const { return m_n; }
    bool empty() const { return m_n == 0; }
    const T& operator[](std::size_t i) const { return i < N ? m_in[i] : m_more[i - N]; }

private:
    T m_in[N];
    std::size_t m_n = 0;
    std::vector<T> m_more;
};

}  // namespace zeqkit
