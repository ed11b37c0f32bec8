#pragma once
// The p-th fraction (0...1) of a set of samples, as the benchmarks report
// it: the sample at that rank, nearest below; 0 for no samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rc::test {

template <class T>
double percentile(std::vector<T> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return static_cast<double>(values[index]);
}

}  // namespace rc::test
