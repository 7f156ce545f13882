// The runtime a measurement runs on: how many labs there are, which one this
// is, a barrier, and the reductions that aggregate timings over labs. The
// measurements only see this interface, so the same code runs full size under
// mpiexec and small inside a test.
#ifndef QVMPI_BENCH_RUNTIME_HPP
#define QVMPI_BENCH_RUNTIME_HPP

namespace qvbench {

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual int labs() const = 0;
    virtual int rank() const = 0;  // 0-based
    virtual void barrier() = 0;
    // The largest (sum of) value over all labs, known to every lab.
    virtual double maxOverLabs(double value) = 0;
    virtual double sumOverLabs(double value) = 0;
};

// The world of the MPI job, reached through the MPI functions the gateway
// re-exports (valid once the gateway has initialised MPI).
class MpiWorldRuntime final : public Runtime {
public:
    MpiWorldRuntime();
    int labs() const override { return labs_; }
    int rank() const override { return rank_; }
    void barrier() override;
    double maxOverLabs(double value) override;
    double sumOverLabs(double value) override;

private:
    int labs_ = 1;
    int rank_ = 0;
};

}  // namespace qvbench

#endif
