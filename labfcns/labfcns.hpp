// Lab functions: the argument rules shared by the front ends (labSend,
// labReceive, labProbe, labSendReceive, labBroadcast, labBarrier, declared in
// labfcns/lab_functions.hpp) and the turning of a failed communication into a
// host error.
//
// Every check raises a host error (kyErrMsgIdAndTxt / kyErrMsg) and does not
// return; nothing is sent or changed before it. Lab positions are LabRanks:
// a user's lab index i becomes i - 1, and a LabRank r is shown as r + 1
// (kAnyLab and kNoLab shown as they are).
#ifndef QVMPI_LABFCNS_LABFCNS_HPP
#define QVMPI_LABFCNS_LABFCNS_HPP

#include <vector>

#include "comms/lab_communicators.hpp"
#include "common/types.hpp"
#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// The tag upper bound is read from the communicator registry's communicator
// on first use and cached; forgetTagUpperBound() makes the next check read it
// again (done at every parallel-session start).
void forgetTagUpperBound();
// "kelmor:labFcns:invalidtag" unless 0 <= tag <= the MPI tag upper bound.
void checkTag(int tag);

// labReceive and labProbe: optional source (lab index or text beginning
// "any"), optional tag. Defaults: kAnyLab, -1 (any tag). The tag is read and
// checked before the source.
void parseReceiveArgs(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], LabRank& source, int& tag);
// Deadlock and range pre-check of a receive or probe. operation is "receive",
// "probe" or "receive (as part of labSendReceive)".
void checkReceiveSource(LabRank source, const char* operation, const LabCommunicatorsPtr& set);

// labSend's destinations in the order given. One lab, nearly always, is
// held in place; a longer list is read into storage kept between calls, so
// that a send allocates no list (a nested call, none is expected, gets its
// own).
class SendDestinations {
public:
    SendDestinations() = default;
    ~SendDestinations();
    // Points into itself: neither copied nor moved.
    SendDestinations(const SendDestinations&) = delete;
    SendDestinations& operator=(const SendDestinations&) = delete;

    // Just destination.
    void setOne(LabRank destination);
    // Room for count destinations, to be written from the address returned on.
    LabRank* setList(std::size_t count);

    const LabRank* begin() const { return first_; }
    const LabRank* end() const { return first_ + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    LabRank one_ = kNoLab;
    const LabRank* first_ = &one_;
    std::size_t count_ = 0;
    // The list storage in use: the kept one when it was free, else own_.
    std::vector<LabRank>* list_ = nullptr;
    std::vector<LabRank> own_;
};

// labSend: data, destinations (integer vector or []), optional tag (0).
void parseSendArgs(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], const kyArray*& data,
                   SendDestinations& destinations, int& tag);
// Range, then self test, for each destination in order.
void checkDestinations(const SendDestinations& destinations, const LabCommunicatorsPtr& set);
// The same for one destination.
void checkDestination(LabRank destination, const LabCommunicatorsPtr& set);

// labSendReceive: destination, source (integer scalar or [] = kNoLab), data,
// optional tag (0). No range or deadlock tests.
void parseSendReceiveArgs(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], LabRank& destination, LabRank& source,
                          int& tag);

// labBroadcast: the root input must be an integer scalar; returns value - 1.
LabRank parseBroadcastRoot(const kyArray* rootInput);
void checkBroadcastRoot(LabRank root, const LabCommunicatorsPtr& set);

// checkCommOutcome returns when the outcome is {0, 0}; otherwise
// raiseCommOutcome raises. An MPI error becomes "MPI Communication Error:
// ..."; a deadlock, an idle peer, an interrupt or a wait past its time limit
// first makes this lab idle, then raises the mismatch error naming phrase
// and, unless noPeer, the peer and tag.
[[noreturn]] void raiseCommOutcome(const LabCommunicatorsPtr& set, const CommOutcome& outcome, const char* phrase,
                                   bool noPeer, LabRank peer, int tag);
inline void checkCommOutcome(const LabCommunicatorsPtr& set, const CommOutcome& outcome, const char* phrase,
                             bool noPeer, LabRank peer, int tag) {
    if (!outcome.ok()) raiseCommOutcome(set, outcome, phrase, noPeer, peer, tag);
}

// A LabRank as the user sees it.
inline int shownLabIndex(LabRank rank) { return rank == kAnyLab || rank == kNoLab ? rank : rank + 1; }

}  // namespace QvMPI
}  // namespace Tavrix

#endif
