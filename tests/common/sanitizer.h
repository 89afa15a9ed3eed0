// Whether this test program runs under a sanitizer. Their shadow memory and
// quarantined heap take address space that no limit holds and that is not
// given back when a run frees it, so tests of address space skip there.
#pragma once

namespace zem_test {

constexpr bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace zem_test
