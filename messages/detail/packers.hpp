// The packers: the ways an array can be encoded for a transfer, and the
// registry that packArray and unpackHeader walk.
#ifndef QVMPI_MESSAGES_DETAIL_PACKERS_HPP
#define QVMPI_MESSAGES_DETAIL_PACKERS_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "host/ky.hpp"
#include "messages/messages.hpp"

namespace Tavrix {
namespace QvMPI {

// Header types (word 0 of a header).
constexpr int kScalarHeaderType = 15;
constexpr int kKyDataHeaderType = 7;
constexpr int kSerialisedHeaderType = 13;

// Word indices of the header fields.
constexpr int kHeaderTypeWord = 0;
constexpr int kScalarValueWord = 1;
constexpr int kNumDimsWord = 4;
constexpr int kClassIdWord = 8;
constexpr int kComplexityWord = 12;
constexpr int kDimsWord = 16;
constexpr int kSerialisedLengthWord = 4;

// Words in use of the fixed-size kinds.
constexpr int kScalarHeaderWords = 5;
constexpr int kSerialisedHeaderWords = 8;

// Number of 64-bit dimension sizes that fit in a header after its 16 fixed
// words; an array sent raw needs fewer dimensions than this.
constexpr int kDimensionLimit = (kHeaderWords * 4 - kDimsWord * 4) / 8;

// MPI datatype of the raw data of a class, MPI_DATATYPE_NULL when the class
// cannot be sent raw.
MPI_Datatype datatypeForClass(int classId);

// Packers are stateless and allocated with the ordinary allocator; copying is
// deleted since they are shared by pointer.
class Packer {
public:
    virtual int getHeaderType() const = 0;
    virtual ~Packer() = default;
    // Fills a new header and builds the send payload; the out parameters are
    // set only when both are complete.
    virtual void pack(const kyArray* array, std::shared_ptr<Message>& header,
                      std::shared_ptr<Payload>& payload) const = 0;
    // The receive payload for a header this packer accepts; raises
    // "kelmor:mpi:internalerror" for one it does not.
    std::shared_ptr<Payload> unpack(const std::shared_ptr<Message>& header) const;
    // The receive payload when this packer accepts the header, else null:
    // unpack without the error, testing the header once.
    std::shared_ptr<Payload> unpackIfAccepted(const std::shared_ptr<Message>& header) const;
    virtual bool canPack(const kyArray* array) const = 0;
    // True when the header is of MPI_UNSIGNED, holds at least one word, its
    // word 0 is this packer's header type and it holds every word its kind
    // needs (headerWordsNeeded).
    bool canUnpack(const std::shared_ptr<Message>& header) const;

    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

protected:
    Packer() = default;
    // How many words a header of this kind must hold, judged only from the
    // words it holds; an impossible header (too many dimensions) needs more
    // than any header can hold.
    virtual std::int64_t headerWordsNeeded(const Message& header) const = 0;
    // The receive payload for a header that canUnpack has accepted: every
    // field of its kind lies within its count and is read straight from it.
    virtual std::shared_ptr<Payload> unpackAccepted(const Message& header) const = 0;
};

// A real, non-sparse double scalar, carried whole in the header.
class ScalarPacker : public Packer {
public:
    int getHeaderType() const override { return kScalarHeaderType; }
    void pack(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) const override;
    bool canPack(const kyArray* array) const override;

protected:
    std::int64_t headerWordsNeeded(const Message& header) const override;
    std::shared_ptr<Payload> unpackAccepted(const Message& header) const override;
};

// A real, full numeric array of classes 6 to 13 with fewer dimensions than
// the limit: class and dimensions in the header, element data raw.
class KyDataPacker : public Packer {
public:
    explicit KyDataPacker(int dimensionLimit) : dimensionLimit_(dimensionLimit) {}
    int getHeaderType() const override { return kKyDataHeaderType; }
    void pack(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) const override;
    bool canPack(const kyArray* array) const override;
    int getDimensionLimit() const { return dimensionLimit_; }

protected:
    std::int64_t headerWordsNeeded(const Message& header) const override;
    std::shared_ptr<Payload> unpackAccepted(const Message& header) const override;

private:
    std::int32_t dimensionLimit_;
};

// Everything else, through the host's serialisation.
class SerialisingPacker : public Packer {
public:
    int getHeaderType() const override { return kSerialisedHeaderType; }
    void pack(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) const override;
    bool canPack(const kyArray*) const override { return true; }

protected:
    std::int64_t headerWordsNeeded(const Message& header) const override;
    std::shared_ptr<Payload> unpackAccepted(const Message& header) const override;
};

// The process-wide packer list, in the order they are tried: scalar, raw
// numeric (dimension limit kDimensionLimit), serialising. Built on first use,
// never changed or destroyed.
const std::vector<std::shared_ptr<Packer>>& getPackerRegistry();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
