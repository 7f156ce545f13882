/*
 * Turns typed C++ calls into the gateway's argument-count-and-array call shape. The constructor
 * fetches two function tables, one for the point-to-point functions, broadcast and barrier, the
 * other for the remaining collectives. Each method then lists its inputs in the order the function
 * expects and hands them to one shared helper, which makes the call and wraps the single output.
 */
#include "bench/lab_calls.hpp"

#include "qvmpi/gateway.hpp"

namespace qvbench {

namespace {

qvhost::Array callWithOneOutput(kyGatewayFcn function, int nlhs, int nrhs, const kyArray* const* inputs) {
    // Starts null, so a call with nlhs 0 that stores nothing yields an Array around null, which
    // send and barrier discard.
    kyArray* outputs[1] = {nullptr};
    // The gateway shape takes non-const inputs; lab functions do not change them.
    kyArray* arguments[4];
    // Room for four inputs, which sendReceive fills; a longer list would overrun the array. With
    // nrhs 0 the loop never reads inputs, so barrier can pass null.
    for (int i = 0; i < nrhs; ++i) arguments[i] = const_cast<kyArray*>(inputs[i]);
    function(nlhs, outputs, nrhs, arguments);
    return qvhost::Array(outputs[0]);
}

}  // namespace

LabCalls::LabCalls() {
    std::optional<mpiFunctionsTag> table = qvhost::registeredLabFunctions();
    if (!table) {
        kyErrMsgIdAndTxt("kelmor:mpi:notInitialized", "labbench: the gateway has registered no lab functions");
    }
    // Reached only with a table present, since the error call above raises. The struct is copied,
    // whereas collectives_ merely points at the gateway's table.
    table_ = *table;
    collectives_ = QueryCollectiveFcns_libqvmpi();
}

void LabCalls::send(const kyArray* data, const kyArray* lab, const kyArray* tag) const {
    const kyArray* inputs[] = {data, lab, tag};
    callWithOneOutput(table_.labSend, 0, 3, inputs);
}

qvhost::Array LabCalls::receive(const kyArray* lab, const kyArray* tag) const {
    const kyArray* inputs[] = {lab, tag};
    return callWithOneOutput(table_.labReceive, 1, 2, inputs);
}

qvhost::Array LabCalls::probe(const kyArray* lab, const kyArray* tag) const {
    const kyArray* inputs[] = {lab, tag};
    return callWithOneOutput(table_.labProbe, 1, 2, inputs);
}

qvhost::Array LabCalls::sendReceive(const kyArray* destination, const kyArray* source, const kyArray* data,
                                    const kyArray* tag) const {
    const kyArray* inputs[] = {destination, source, data, tag};
    return callWithOneOutput(table_.labSendReceive, 1, 4, inputs);
}

qvhost::Array LabCalls::broadcast(const kyArray* root, const kyArray* data) const {
    const kyArray* inputs[] = {root, data};
    // A lab without data passes one input, so the null pointer stays out of the call.
    return callWithOneOutput(table_.labBroadcast, 1, data != nullptr ? 2 : 1, inputs);
}

void LabCalls::barrier() const { callWithOneOutput(table_.labBarrier, 0, 0, nullptr); }

qvhost::Array LabCalls::allReduce(const kyArray* data, const kyArray* op) const {
    const kyArray* inputs[] = {data, op};
    return callWithOneOutput(collectives_[QvmpiCollectiveAllReduce], 1, 2, inputs);
}

qvhost::Array LabCalls::gather(const kyArray* data, const kyArray* root) const {
    const kyArray* inputs[] = {data, root};
    return callWithOneOutput(collectives_[QvmpiCollectiveGather], 1, 2, inputs);
}

qvhost::Array LabCalls::reduce(const kyArray* data, const kyArray* op, const kyArray* root) const {
    const kyArray* inputs[] = {data, op, root};
    return callWithOneOutput(collectives_[QvmpiCollectiveReduce], 1, 3, inputs);
}

qvhost::Array LabCalls::allGather(const kyArray* data) const {
    const kyArray* inputs[] = {data};
    return callWithOneOutput(collectives_[QvmpiCollectiveAllGather], 1, 1, inputs);
}

qvhost::Array LabCalls::scatter(const kyArray* cell, const kyArray* root) const {
    const kyArray* inputs[] = {cell, root};
    // Unlike broadcast, the count is 2 on every lab, even where cell is null.
    return callWithOneOutput(collectives_[QvmpiCollectiveScatter], 1, 2, inputs);
}

}  // namespace qvbench
