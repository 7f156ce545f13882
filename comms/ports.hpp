// Joining separately started jobs through an MPI port: one job opens a port
// and accepts connections on it, the others connect to it; each connection
// merges the two sides into one communicator, which is then installed in the
// communicator registry (every lab communicator set is rebuilt on it).
#ifndef QVMPI_COMMS_PORTS_HPP
#define QVMPI_COMMS_PORTS_HPP

#include <string>

namespace Tavrix {
namespace QvMPI {

// Opens a port and returns its name, which is also kept as the registry's
// port (closed at the next session end). A further call opens a further port
// and keeps its name instead; the earlier port stays open. Raises
// "kelmor:mpigateway:openportfailed" with the MPI text when MPI cannot open a
// port.
std::string openPort();

// Server side: accepts count client jobs on portName, one after the other,
// and installs the joined communicator (server labs first, then each client
// job in the order it connected). With count 0 or less the registry still
// gets a fresh duplicate of its communicator, so every set is rebuilt.
void acceptConnections(const char* portName, int count);

// Client side: connects to the server job's port, then takes part in the
// server's remaining accepts until total client jobs have joined, and
// installs the joined communicator.
void connectToPort(const char* portName, int total);

// MPI_Close_port with errors returned (the session end's close of the
// registry's port); the result code.
int closePortReturningErrors(const char* portName);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
