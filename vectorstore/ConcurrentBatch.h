#pragma once

// Bounded parallel work over the elements of a list: at most `maxConcurrency` elements are in
// work at any moment, elements start in list order, and a new one starts as soon as one
// finishes (a sliding window, not fixed rounds). The calling thread is one of the workers; the
// others are threads started for the call and joined before it returns. A maximum of zero or
// less runs nothing. The transform or body must be safe to run concurrently with itself.
//
// Failures: an exception from a transform or body stops new elements from starting, lets the
// running ones finish, and is rethrown (the first one, by finishing order); partial results
// are discarded.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace semblant {

namespace detail {

// Runs work(index) for every index of [0, count) on up to maxConcurrency threads.
template <typename Work>
void runBounded(std::size_t count, std::int64_t maxConcurrency, Work&& work) {
  if (maxConcurrency <= 0 || count == 0) return;
  const std::size_t workers = std::min(count, static_cast<std::size_t>(maxConcurrency));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr firstError;
  auto worker = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      try {
        work(index);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
  worker();
  threads.clear();  // joins
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace detail

// Results in the order the elements finished; empty optionals are dropped. The transform
// (element -> std::optional<R>) is meant not to throw; if it does, the call fails as above.
template <std::ranges::random_access_range Range, typename Transform>
auto concurrentCompactMap(const Range& elements, std::int64_t maxConcurrency, Transform&& transform) {
  using Result =
      typename std::invoke_result_t<Transform&, std::ranges::range_reference_t<const Range>>::value_type;
  std::vector<Result> results;
  std::mutex mutex;
  detail::runBounded(std::ranges::size(elements), maxConcurrency, [&](std::size_t index) {
    auto result = transform(elements[index]);
    if (!result) return;
    std::lock_guard lock(mutex);
    results.push_back(std::move(*result));
  });
  return results;
}

// The same, for a transform that may throw.
template <std::ranges::random_access_range Range, typename Transform>
auto concurrentCompactMapThrowing(const Range& elements, std::int64_t maxConcurrency, Transform&& transform) {
  return concurrentCompactMap(elements, maxConcurrency, std::forward<Transform>(transform));
}

// Runs body(element) for every element.
template <std::ranges::random_access_range Range, typename Body>
void concurrentForEach(const Range& elements, std::int64_t maxConcurrency, Body&& body) {
  detail::runBounded(std::ranges::size(elements), maxConcurrency,
                     [&](std::size_t index) { body(elements[index]); });
}

// Results in the order of the input.
template <std::ranges::random_access_range Range, typename Transform>
auto orderedConcurrentMap(const Range& elements, std::int64_t maxConcurrency, Transform&& transform) {
  using Result = std::invoke_result_t<Transform&, std::ranges::range_reference_t<const Range>>;
  std::vector<std::pair<std::size_t, Result>> finished;
  std::mutex mutex;
  detail::runBounded(std::ranges::size(elements), maxConcurrency, [&](std::size_t index) {
    Result result = transform(elements[index]);
    std::lock_guard lock(mutex);
    finished.emplace_back(index, std::move(result));
  });
  std::ranges::sort(finished, {}, &std::pair<std::size_t, Result>::first);
  std::vector<Result> results;
  results.reserve(finished.size());
  for (auto& entry : finished) results.push_back(std::move(entry.second));
  return results;
}

// Consecutive pieces of `size` elements, the last holding the remainder; empty for a size of
// zero or less.
template <std::ranges::random_access_range Range>
auto chunked(const Range& elements, std::int64_t size) {
  using Element = std::ranges::range_value_t<Range>;
  std::vector<std::vector<Element>> pieces;
  if (size <= 0) return pieces;
  const std::size_t count = std::ranges::size(elements);
  const auto step = static_cast<std::size_t>(size);
  for (std::size_t start = 0; start < count; start += step) {
    const auto begin = std::ranges::begin(elements) + static_cast<std::ptrdiff_t>(start);
    pieces.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(std::min(step, count - start)));
  }
  return pieces;
}

}  // namespace semblant
