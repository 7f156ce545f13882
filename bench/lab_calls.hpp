// The lab functions called the way an interpreter calls them: through the
// table the gateway registered with the host's MPI interface module, with
// argument arrays made once and only the outputs a program would ask for.
// (The reference host's convenience calls build their argument arrays and
// ask for every output on each call, which is the harness's cost, not the
// gateway's.)
#ifndef QVMPI_BENCH_LAB_CALLS_HPP
#define QVMPI_BENCH_LAB_CALLS_HPP

#include "host/mpihost.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

class LabCalls {
public:
    // The registered table; raises when the gateway has registered none.
    LabCalls();

    void send(const kyArray* data, const kyArray* lab, const kyArray* tag) const;
    qvhost::Array receive(const kyArray* lab, const kyArray* tag) const;
    // labProbe's first output.
    qvhost::Array probe(const kyArray* lab, const kyArray* tag) const;
    qvhost::Array sendReceive(const kyArray* destination, const kyArray* source, const kyArray* data,
                              const kyArray* tag) const;
    // data is null except on the root.
    qvhost::Array broadcast(const kyArray* root, const kyArray* data) const;
    void barrier() const;
    // The array collectives, through the gateway's exported table.
    qvhost::Array allReduce(const kyArray* data, const kyArray* op) const;
    qvhost::Array reduce(const kyArray* data, const kyArray* op, const kyArray* root) const;
    qvhost::Array gather(const kyArray* data, const kyArray* root) const;
    qvhost::Array allGather(const kyArray* data) const;
    // cell is a 1-by-numlabs cell on the root (ignored elsewhere).
    qvhost::Array scatter(const kyArray* cell, const kyArray* root) const;

private:
    mpiFunctionsTag table_;
    const kyGatewayFcn* collectives_;
};

}  // namespace qvbench

#endif
