// The exported profiler counter classes. The three share one definition of
// their members; only the label written by Dump differs.
#include <ostream>

#include "qvmpi/profiler_counters.hpp"

// Defines every member of a counter class around one count_, so that the classes expanded from it
// behave alike and a change here reaches all of them. Dump writes the label, the number and a
// trailing space but no newline, so counters dumped in turn share one line: a count of 3 under
// "Call Count: " comes out as "Call Count: 3 ".
#define QVMPI_DEFINE_COUNTER(Counter, label)                   \
    Counter::Counter() : count_(0) {}                          \
    Counter::Counter(std::uint64_t value) : count_(value) {}   \
    Counter& Counter::operator=(std::uint64_t value) {         \
        count_ = value;                                        \
        return *this;                                          \
    }                                                          \
    Counter& Counter::operator=(const Counter& other) {        \
        count_ = other.count_;                                 \
        return *this;                                          \
    }                                                          \
    Counter::operator std::uint64_t() const { return count_; } \
    void Counter::Reset() { count_ = 0; }                      \
    void Counter::Dump(std::ostream& out) const { out << label << count_ << " "; }

QVMPI_DEFINE_COUNTER(svCallCount, "Call Count: ")
QVMPI_DEFINE_COUNTER(svHitCount, "Hit Count: ")
QVMPI_DEFINE_COUNTER(svPointCount, "Hit Count: ")
