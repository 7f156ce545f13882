// Heat diffusion along a bar, split across the labs (SPMD).
//
// The bar has kCells cells, cold at both ends, with a hot section in the
// middle. Each lab owns one contiguous piece and advances it with the
// explicit scheme u' = u + alpha (u[i-1] - 2 u[i] + u[i+1]). Every step the
// labs swap their edge cells with their neighbours (labSendReceive, the halo
// exchange) and meet at a barrier (labBarrier). At the end every lab
// broadcasts its piece (labBroadcast) so that lab 1 holds the whole bar; it
// checks the result against the same computation done on one lab and prints
// the temperature profile and the time each lab spent computing, exchanging
// halos and waiting at barriers.
//
//   mpiexec.mpich -n 4 ./diffusion
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lab_program.hpp"
#include "qvmpi/refhost.hpp"

namespace {

constexpr int kCells = 480;
constexpr int kSteps = 12000;
constexpr double kAlpha = 0.25;
constexpr int kTag = 11;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The initial temperature of cell i: 100 in the middle fifth, 0 elsewhere.
double initial(int i) { return (i >= 2 * kCells / 5 && i < 3 * kCells / 5) ? 100.0 : 0.0; }

// One step on cells u with the temperatures left and right of them.
void step(std::vector<double>& u, double left, double right) {
    std::vector<double> next(u.size());
    const std::size_t last = u.size() - 1;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double before = i == 0 ? left : u[i - 1];
        const double after = i == last ? right : u[i + 1];
        next[i] = u[i] + kAlpha * (before - 2.0 * u[i] + after);
    }
    u.swap(next);
}

// The value sent by the neighbour, or the cold end (0) when there is none.
double edgeValue(const qvhost::Array& received) { return received.isEmpty() ? 0.0 : received.scalarValue(); }

struct Timings {
    double compute = 0;
    double halo = 0;
    double barrier = 0;
};

void printProfile(const std::vector<double>& bar) {
    const int bins = 24;
    const int perBin = kCells / bins;
    std::printf("  temperature along the bar (%d bins of %d cells, mean per bin, one # per 2 degrees):\n", bins,
                perBin);
    for (int b = 0; b < bins; ++b) {
        double sum = 0;
        for (int i = b * perBin; i < (b + 1) * perBin; ++i) sum += bar[i];
        const double mean = sum / perBin;
        std::printf("  %4d-%-4d %7.3f |%s\n", b * perBin, (b + 1) * perBin - 1, mean,
                    std::string(static_cast<std::size_t>(std::lround(mean / 2)), '#').c_str());
    }
}

}  // namespace

int main() {
    return qvexample::runLabProgram([] {
        const int me = qvhost::labindex();
        const int n = qvhost::numlabs();
        if (kCells % n != 0) {
            if (me == 1) std::fprintf(stderr, "the %d cells must divide evenly among %d labs\n", kCells, n);
            return 1;
        }
        const int piece = kCells / n;
        const int first = (me - 1) * piece;
        const int leftLab = me > 1 ? me - 1 : 0;  // 0: none, the cold end
        const int rightLab = me < n ? me + 1 : 0;

        std::vector<double> u(piece);
        for (int i = 0; i < piece; ++i) u[i] = initial(first + i);

        Timings t;
        const Clock::time_point start = Clock::now();
        for (int s = 0; s < kSteps; ++s) {
            Clock::time_point mark = Clock::now();
            // My first cell goes left while the right neighbour's first cell
            // arrives; then the same the other way round.
            const qvhost::Array fromRight =
                qvhost::labSendReceive(leftLab, rightLab, qvhost::Array::scalar(u.front()), kTag);
            const qvhost::Array fromLeft =
                qvhost::labSendReceive(rightLab, leftLab, qvhost::Array::scalar(u.back()), kTag);
            t.halo += secondsSince(mark);

            mark = Clock::now();
            step(u, edgeValue(fromLeft), edgeValue(fromRight));
            t.compute += secondsSince(mark);

            mark = Clock::now();
            qvhost::labBarrier();
            t.barrier += secondsSince(mark);
        }
        const double total = secondsSince(start);

        // Every lab's piece and timings, broadcast in turn, end up on every lab.
        std::vector<double> bar;
        std::vector<Timings> timings;
        for (int lab = 1; lab <= n; ++lab) {
            qvhost::Array mine = qvhost::Array::doubles({1, static_cast<kySize>(piece)}, u);
            const qvhost::Array cells = lab == me ? qvhost::labBroadcast(lab, mine) : qvhost::labBroadcast(lab);
            const std::vector<double> values = cells.values<double>();
            bar.insert(bar.end(), values.begin(), values.end());
            const qvhost::Array times =
                lab == me ? qvhost::labBroadcast(lab, qvhost::Array::row({t.compute, t.halo, t.barrier}))
                          : qvhost::labBroadcast(lab);
            const std::vector<double> tv = times.values<double>();
            timings.push_back(Timings{tv[0], tv[1], tv[2]});
        }

        if (me == 1) {
            // The same computation on one lab.
            std::vector<double> serial(kCells);
            for (int i = 0; i < kCells; ++i) serial[i] = initial(i);
            const Clock::time_point serialStart = Clock::now();
            for (int s = 0; s < kSteps; ++s) step(serial, 0.0, 0.0);
            const double serialTime = secondsSince(serialStart);
            double maxDifference = 0;
            for (int i = 0; i < kCells; ++i) maxDifference = std::max(maxDifference, std::fabs(serial[i] - bar[i]));

            double heatBefore = 0, heatAfter = 0;
            for (int i = 0; i < kCells; ++i) {
                heatBefore += initial(i);
                heatAfter += bar[i];
            }
            const auto peak = std::max_element(bar.begin(), bar.end());

            std::printf("Heat diffusion on a bar of %d cells, %d steps, %d labs of %d cells each\n", kCells, kSteps, n,
                        piece);
            std::printf("  heat: %.3f at the start, %.3f now (%.3f lost through the cold ends)\n", heatBefore,
                        heatAfter, heatBefore - heatAfter);
            std::printf("  peak: %.4f at cell %d\n", *peak, static_cast<int>(peak - bar.begin()));
            std::printf("  agrees with the one-lab computation: largest difference %g\n", maxDifference);
            printProfile(bar);
            std::printf("  time per lab (seconds):     compute  halo exchange  barrier\n");
            for (int lab = 1; lab <= n; ++lab) {
                const Timings& lt = timings[lab - 1];
                std::printf("    lab %d                  %9.4f  %13.4f  %7.4f\n", lab, lt.compute, lt.halo, lt.barrier);
            }
            std::printf("  whole run on lab 1: %.4f s (%.1f us per step); the one-lab computation: %.4f s\n", total,
                        1e6 * total / kSteps, serialTime);
            std::printf(
                "  (with %d cells per lab, every step's two halo exchanges and barrier cost more than\n"
                "   its arithmetic: the parallel run pays off for pieces of many thousand cells)\n",
                piece);
            std::fflush(stdout);
        }
        return 0;
    });
}
