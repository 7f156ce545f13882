// In a process started without a launcher (MPICH's singleton start) MPI can
// be finalised and initialised again: the implementation is unloaded, loaded,
// bound and initialised afresh. (Under mpiexec.mpich MPICH allows one
// initialisation per process.)
#include <mpi.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "gateway/binding/mpi_binding.hpp"
#include "host/mpihost.hpp"
#include "qvmpi/refhost.hpp"

namespace {

using namespace Tavrix::QvMPI;

// The MPI library the gateway loads: Debian's MPICH, or the other MPI a test
// entry names (QVMPI_TEST_MPI, with its library in QVMPI_MPI_LIBRARY).
const char* mpiLibrary() {
    const char* library = std::getenv("QVMPI_MPI_LIBRARY");
    return std::getenv("QVMPI_TEST_MPI") && library ? library : "libmpich.so.12";
}

// The MPI version that library reports: the headers' unless the entry names
// another (QVMPI_TEST_MPI_VERSION, "4.1").
void loadedMpiVersion(int& version, int& subversion) {
    version = MPI_VERSION;
    subversion = MPI_SUBVERSION;
    if (const char* other = std::getenv("QVMPI_TEST_MPI_VERSION")) {
        ASSERT_EQ(std::sscanf(other, "%d.%d", &version, &subversion), 2) << other;
    }
}

// MPICH builds the Fortran type constructors only with its Fortran
// interface; the entry that runs on a build without it says so
// (QVMPI_TEST_MPI_FORTRAN=0).
bool requiredOfThisMpi(const std::string& name) {
    const char* fortran = std::getenv("QVMPI_TEST_MPI_FORTRAN");
    return !(fortran && std::string(fortran) == "0" && name.rfind("MPI_Type_create_f90_", 0) == 0);
}

// Bound: every entry point MPICH's library defines (a few functions mpi.h
// declares live in its Fortran library and stay unbound). Unbound: none.
void expectBound(bool bound) {
    void* mpich = dlopen(mpiLibrary(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_EQ(mpich != nullptr, bound);
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i) {
        const bool defined = bound && dlsym(mpich, mpiFunctionName(i)) != nullptr;
        EXPECT_EQ(boundMpiFunction(i) != nullptr, defined) << mpiFunctionName(i);
        if (bound && i < kCoreMpiFunctionCount && requiredOfThisMpi(mpiFunctionName(i))) {
            EXPECT_TRUE(defined) << mpiFunctionName(i);
        }
    }
    if (mpich) dlclose(mpich);
}

// What the queries MPI allows at any time answer, bound or not.
struct Queries {
    int initialized = -1, finalized = -1, version = -1, subversion = -1;
    std::string library;
};

Queries askQueries() {
    Queries q;
    EXPECT_EQ(MPI_Initialized(&q.initialized), MPI_SUCCESS);
    EXPECT_EQ(MPI_Finalized(&q.finalized), MPI_SUCCESS);
    EXPECT_EQ(MPI_Get_version(&q.version, &q.subversion), MPI_SUCCESS);
    char text[MPI_MAX_LIBRARY_VERSION_STRING];
    int length = -1;
    EXPECT_EQ(MPI_Get_library_version(text, &length), MPI_SUCCESS);
    if (length >= 0 && length < MPI_MAX_LIBRARY_VERSION_STRING) q.library.assign(text, length);
    return q;
}

void expectQueries(int initialized, int finalized, bool libraryLoaded) {
    const Queries q = askQueries();
    EXPECT_EQ(q.initialized, initialized);
    EXPECT_EQ(q.finalized, finalized);
    int version = MPI_VERSION, subversion = MPI_SUBVERSION;
    if (libraryLoaded) loadedMpiVersion(version, subversion);
    EXPECT_EQ(q.version, version);
    EXPECT_EQ(q.subversion, subversion);
    if (libraryLoaded) {
        EXPECT_NE(q.library.find("MPICH"), std::string::npos) << q.library;
    } else {
        EXPECT_EQ(q.library, "QvMPI: no MPI library loaded");
    }
}

// A module that initialises MPI again through the exports gets MPICH's answer
// to a second initialisation (fatal under the default error handler).
void expectSecondInitialisationRefused() {
    MPI_Errhandler previous;
    ASSERT_EQ(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &previous), MPI_SUCCESS);
    ASSERT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN), MPI_SUCCESS);
    int provided = -1;
    for (int code : {MPI_Init(nullptr, nullptr), MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SINGLE, &provided)}) {
        int errorClass = -1;
        EXPECT_EQ(MPI_Error_class(code, &errorClass), MPI_SUCCESS);
        EXPECT_EQ(errorClass, MPI_ERR_OTHER);
        char text[MPI_MAX_ERROR_STRING];
        int length = 0;
        MPI_Error_string(code, text, &length);
        EXPECT_NE(std::string(text, length).find("more than once"), std::string::npos) << text;
    }
    EXPECT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, previous), MPI_SUCCESS);
    MPI_Errhandler_free(&previous);
}

// An entry point of the table that the library lacks stays unbound and
// answers MPI_ERR_OTHER: MPICH keeps the f08 status conversions in its
// Fortran library, not in libmpich.so.12.
void expectMissingExtensionUnbound() {
    void* mpich = dlopen(mpiLibrary(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(mpich, nullptr);
    const bool defined = dlsym(mpich, "MPI_Status_c2f08") != nullptr;
    dlclose(mpich);
    if (defined) return;  // an MPICH that defines it there binds it
    MPI_Status status{};
    MPI_F08_status f08{};
    EXPECT_EQ(MPI_Status_c2f08(&status, &f08), MPI_ERR_OTHER);
}

TEST(Reinit, FinaliseThenInitialiseAgain) {
    // Before the gateway initialised MPI the init-query idiom sees flag 0.
    expectQueries(0, 0, false);
    EXPECT_EQ(MPI_Initialized(nullptr), MPI_ERR_ARG);
    EXPECT_EQ(MPI_Get_version(nullptr, nullptr), MPI_ERR_ARG);
    EXPECT_EQ(MPI_Comm_size(MPI_COMM_WORLD, nullptr), MPI_ERR_OTHER) << "other calls stay unbound";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        qvhost::mpiInit();
        expectQueries(1, 0, true);
        expectSecondInitialisationRefused();
        expectMissingExtensionUnbound();
        EXPECT_TRUE(mpiInitialized());
        expectBound(true);
        int size = 0;
        ASSERT_EQ(MPI_Comm_size(MPI_COMM_WORLD, &size), MPI_SUCCESS);
        EXPECT_EQ(size, 1);
        EXPECT_EQ(qvhost::numlabs(), 1);  // the lab functions are registered again
        qvhost::sessionStart();
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
        EXPECT_FALSE(mpiInitialized());
        expectBound(false);
        expectQueries(1, 1, false);  // MPI was initialised, and is finalised
        EXPECT_THROW(qvhost::numlabs(), qvhost::HostError);
    }
}

}  // namespace
