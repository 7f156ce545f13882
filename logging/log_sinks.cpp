// The text log sinks and their record formats.
#include <mpi.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "comms/lab_communicators.hpp"
#include "gateway/base/platform.hpp"
#include "host/ky.hpp"
#include "host/sv.hpp"
#include "host/ut.hpp"
#include "logging/detail/sinks.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Turns each reported event into one line of text and passes it to a concrete sink for output. A
// report goes through logMessage or logSendReceive, which return at once while the sink is
// disabled, then through emit, which adds the prefix and the event's ending and calls the sink's
// own write and flush. The wording of a record comes from a table built at compile time. The
// detailed logging value is shared by all sinks in the process and is read again for each prefix,
// so a change by the host shows from the next line on.
constexpr const char* kDetailedLoggingFeature = "MPIDetailedLogging";
int detailedLogging = 0;

// Handed to the host as the feature's setter when the first stream sink registers it.
void setDetailedLogging(int value) { detailedLogging = value; }

// "ANY" for any lab, "[]" for none, else the 1-based lab index.
std::string labText(LabRank lab) {
    if (lab == kAnyLab) return "ANY";
    if (lab == kNoLab) return "[]";
    // Sixteen characters hold any 32-bit int: at most 11 with the sign, plus the terminator.
    char text[16];
    utSNprintf(text, sizeof text, "%d", lab + 1);
    return text;
}

std::string tagText(int tag) {
    if (tag == -1) return "ANY";
    char text[16];
    utSNprintf(text, sizeof text, "%d", tag);
    return text;
}

const char* eventText(int event) {
    switch (event) {
        case LogHeaderComplete:
            return " - header complete";
        case LogDone:
            return " - done";
        // LogStarted ends up here, so a started line has no ending of its own.
        default:
            return "";
    }
}

// Byte counts are printed in full: they are 64-bit and exceed 2^31 for
// transfers above 2 GiB.
std::string bytesText(std::uint64_t bytes) {
    // The largest 64-bit count has 20 digits, which fits with its terminator.
    char text[24];
    utSNprintf(text, sizeof text, "%" PRIu64, bytes);
    return text;
}

}  // namespace

int getDetailedLogging() { return detailedLogging; }

// --- MpiLogging ------------------------------------------------------------------

MpiLogging::~MpiLogging() = default;
bool MpiLogging::isEnabled() const { return enabled_; }
void MpiLogging::setEnabled(bool on) { enabled_ = on; }

// --- StreamMpiLogging ------------------------------------------------------------

StreamMpiLogging::StreamMpiLogging(bool withTimeStamps) : withTimeStamps_(withTimeStamps) {
    // Every stream sink runs this constructor, and sinks are replaced during a session, so the
    // feature is registered only when the host does not know it yet.
    if (!svIsFeatureRegistered(kDetailedLoggingFeature)) {
        svRegisterFeature(kDetailedLoggingFeature, detailedLogging, setDetailedLogging, nullptr);
    }
}

StreamMpiLogging::~StreamMpiLogging() = default;

void StreamMpiLogging::setEnabled(bool on) {
    MpiLogging::setEnabled(on);
    // flush is virtual, so this reaches the concrete sink's output.
    if (!on) flush();
}

std::string StreamMpiLogging::recordPrefix() const {
    const int lab = labindex();
    char prefix[128];
    if (!withTimeStamps_) {
        utSNprintf(prefix, sizeof prefix, "%3d: ", lab);
    } else if (detailedLogging == 0) {
        const std::tm now = platform::localTime(static_cast<std::int64_t>(std::time(nullptr)));
        // std::tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 prints as
        // 2025/01.
        utSNprintf(prefix, sizeof prefix, "%3d: %04d/%02d/%02d %02d:%02d:%02d ", lab, now.tm_year + 1900,
                   now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    } else {
        // MPI_Wtime gives seconds from an arbitrary start, so these stamps are good for
        // differences and not as a time of day. The width lines them up: 12.5 prints as 12.500000,
        // padded on the left to 17 characters.
        utSNprintf(prefix, sizeof prefix, "%3d: %17f ", lab, MPI_Wtime());
    }
    return prefix;
}

namespace {

// What a record of each log kind shows besides its text.
enum class LogShows { Nothing, TagAndBytes, BytesWhenDone };

struct LogKindText {
    int kind;
    const char* text;
    bool showsLab;  // the text ends in ": " and the lab follows
    LogShows shows;
};

// Runs at compile time while the table below is built. The length test comes first so that a text
// shorter than two characters is never indexed before its start.
constexpr bool endsWithColon(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n >= 2 && text[n - 2] == ':' && text[n - 1] == ' ';
}

// The included list supplies the rows. QVMPI_LOGGED turns an entry into a row, and
// QVMPI_LAB_FUNCTION keeps only its log argument. The shows argument must name a LogShows
// enumerator, or the table does not compile.
constexpr LogKindText kLogKindTexts[] = {
#define QVMPI_LOGGED(kind, value, text, shows, profile) {kind, text, endsWithColon(text), LogShows::shows},
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) log
#include "qvmpi/lab_functions.def"
};

// Returns null for a kind without a row; logMessage then still writes a line, with only the prefix
// and the event's ending.
const LogKindText* findLogKindText(int kind) {
    for (const LogKindText& entry : kLogKindTexts)
        if (entry.kind == kind) return &entry;
    return nullptr;
}

}  // namespace

void StreamMpiLogging::emit(const std::string& body, int event) {
    // The line goes out in a single write, and the flush after it means that a sink with a buffer
    // does not hold back finished lines if the process dies.
    write((recordPrefix() + body + eventText(event) + "\n").c_str());
    flush();
}

void StreamMpiLogging::logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) {
    if (!isEnabled()) return;
    const LogKindText* kindText = findLogKindText(kind);
    std::string text;
    if (kindText != nullptr) {
        text += kindText->text;
        if (kindText->showsLab) text += labText(lab);
        // With tag 7 and 800 bytes, the started line gets ", tag: 7" and the done line ", tag: 7,
        // bytes: 800". The count is left out earlier because it is not known until the transfer is
        // done.
        if (kindText->shows == LogShows::TagAndBytes) {
            text += ", tag: " + tagText(tag);
            if (event == LogDone) text += ", bytes: " + bytesText(bytes);
        } else if (kindText->shows == LogShows::BytesWhenDone && event == LogDone) {
            text += ", bytes: " + bytesText(bytes);
        }
    }
    emit(text, event);
}

void StreamMpiLogging::logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                                      std::uint64_t receivedBytes) {
    if (!isEnabled()) return;
    char body[256];
    // The done form puts each byte count next to its own peer. Even with the widest numbers either
    // form stays under 130 characters, well within body.
    if (event != LogDone) {
        utSNprintf(body, sizeof body, "SendReceive - to: %s, from: %s, tag: %s", labText(to).c_str(),
                   labText(from).c_str(), tagText(tag).c_str());
    } else {
        utSNprintf(body, sizeof body, "SendReceive - to: %s, bytes: %s, from: %s, bytes: %s, tag: %s",
                   labText(to).c_str(), bytesText(sentBytes).c_str(), labText(from).c_str(),
                   bytesText(receivedBytes).c_str(), tagText(tag).c_str());
    }
    emit(body, event);
}

// --- the sinks -------------------------------------------------------------------------

StdoutLogging::StdoutLogging() : StreamMpiLogging(false) {}
// The text is passed as an argument to "%s", so a percent sign in it is printed as it stands.
void StdoutLogging::write(const char* text) { std::fprintf(stdout, "%s", text); }
void StdoutLogging::flush() { std::fflush(stdout); }

FileLogging::FileLogging(const char* path) : StreamMpiLogging(true), file_(platform::openTextFileForWriting(path)) {
    // The error call does not return, so a finished FileLogging holds an open file, and write,
    // flush and the destructor use file_ without a test.
    if (file_ == nullptr) {
        kyErrMsgIdAndTxt("kelmor:mpiLogging:failedtoopenlogfile", "Failed to open MPI logging file \"%s\" for writing",
                         path);
    }
}

FileLogging::~FileLogging() { std::fclose(file_); }
void FileLogging::write(const char* text) { std::fprintf(file_, "%s", text); }
void FileLogging::flush() { std::fflush(file_); }

CmdWindowLogging::CmdWindowLogging() : StreamMpiLogging(true) {}
void CmdWindowLogging::write(const char* text) { utPrintf("%s", text); }
void CmdWindowLogging::flush() {}

// The base constructor still runs, so even this silent sink registers the host feature.
NullLogging::NullLogging() : StreamMpiLogging(true) {}
void NullLogging::logMessage(int, int, LabRank, int, std::uint64_t) {}
void NullLogging::logSendReceive(int, LabRank, LabRank, int, std::uint64_t, std::uint64_t) {}
void NullLogging::write(const char*) {}
void NullLogging::flush() {}

}  // namespace QvMPI
}  // namespace Tavrix
