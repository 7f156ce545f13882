// The profiler's message-passing records, kept alike by both hosts: the host
// functions inLogMessagePassing, inClearProfilerData and svRegisterNumLabsFcn
// are defined over this store (profiler_records.cpp), and each host shows the
// records in its own way (mpiprofile('info')). Safe to call from any thread.
#ifndef QVMPI_HOSTSUPPORT_PROFILER_RECORDS_HPP
#define QVMPI_HOSTSUPPORT_PROFILER_RECORDS_HPP

#include <vector>

#include "qvmpi/message_passing_record.hpp"

namespace qvhostsupport {

// One message as the gateway reported it; labs are 0-based ranks.
using ProfilerRecord = qvhost::MessagePassingRecord;

std::vector<ProfilerRecord> profilerRecords();
void clearProfilerRecords();
// Calls of inClearProfilerData so far (clearProfilerRecords does not count).
int profilerClearCount();
// The lab-count function the gateway registered, or null.
int (*registeredNumLabsFunction())();
// Forgets the records and the clear count (a test's fresh start).
void resetProfilerRecords();

}  // namespace qvhostsupport

#endif
