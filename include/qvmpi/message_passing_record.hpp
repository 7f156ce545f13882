// One message as the gateway reported it to the host profiler
// (inLogMessagePassing); labs are 0-based ranks. Both hosts keep their
// records in this form; a C++ program reads them with
// qvhost::profilerRecords() (qvmpi/refhost.hpp).
#ifndef QVMPI_MESSAGE_PASSING_RECORD_HPP
#define QVMPI_MESSAGE_PASSING_RECORD_HPP

#include <cstdint>

namespace qvhost {

struct MessagePassingRecord {
    std::uint64_t bytesSent;
    int destination;
    std::uint64_t bytesReceived;
    int source;
    double waitTime;
    double elapsedTime;
};

}  // namespace qvhost

#endif
