/* The MPI interface as the gateway sees it on Windows x64.
 *
 * Windows MPI implementations that descend from MPICH (Microsoft MPI, Intel
 * MPI) keep MPICH's handle values: communicators, groups, datatypes,
 * requests, infos and the rest are 32-bit integers whose top bits give the
 * kind of handle and the kind of object. On Win64, long is 32 bits, so the
 * address and size types are long long there.
 *
 * This header names only what the gateway uses; the prototypes come from the
 * gateway's own table of bound functions (the core and the extension). The Windows build puts it first on
 * the include path in place of an implementation's mpi.h, which is never
 * needed to build: the implementation is loaded at run time by name. */
#ifndef QVMPI_WINDOWS_MPI_H
#define QVMPI_WINDOWS_MPI_H

typedef int MPI_Comm;
typedef int MPI_Group;
typedef int MPI_Datatype;
typedef int MPI_Request;
typedef int MPI_Info;
typedef int MPI_Op;
typedef int MPI_Errhandler;
typedef int MPI_Win;
typedef int MPI_Message;
typedef MPI_Request MPIO_Request;
typedef int MPI_Fint;
typedef struct ADIOI_FileD* MPI_File;
typedef long long MPI_Aint;
typedef long long MPI_Offset;
typedef long long MPI_Count;

/* The tool information interface's handles point to the implementation's
 * own objects. */
typedef struct MPIR_T_enum_s* MPI_T_enum;
typedef struct MPIR_T_cvar_handle_s* MPI_T_cvar_handle;
typedef struct MPIR_T_pvar_handle_s* MPI_T_pvar_handle;
typedef struct MPIR_T_pvar_session_s* MPI_T_pvar_session;

/* count (two words, the second also holding the cancelled bit), then the
 * three public fields. */
typedef struct MPI_Status {
    int count_lo;
    int count_hi_and_cancelled;
    int MPI_SOURCE;
    int MPI_TAG;
    int MPI_ERROR;
} MPI_Status;

/* The status as Fortran 2008 sees it: the same five words. */
typedef struct MPI_F08_status {
    MPI_Fint count_lo;
    MPI_Fint count_hi_and_cancelled;
    MPI_Fint MPI_SOURCE;
    MPI_Fint MPI_TAG;
    MPI_Fint MPI_ERROR;
} MPI_F08_status;

/* Callbacks, as the MPI standard gives them. */
typedef void(MPI_Comm_errhandler_function)(MPI_Comm*, int*, ...);
typedef void(MPI_File_errhandler_function)(MPI_File*, int*, ...);
typedef void(MPI_Win_errhandler_function)(MPI_Win*, int*, ...);
typedef int(MPI_Copy_function)(MPI_Comm, int, void*, void*, void*, int*);
typedef int(MPI_Delete_function)(MPI_Comm, int, void*, void*);
typedef int(MPI_Comm_copy_attr_function)(MPI_Comm, int, void*, void*, void*, int*);
typedef int(MPI_Comm_delete_attr_function)(MPI_Comm, int, void*, void*);
typedef int(MPI_Type_copy_attr_function)(MPI_Datatype, int, void*, void*, void*, int*);
typedef int(MPI_Type_delete_attr_function)(MPI_Datatype, int, void*, void*);
typedef int(MPI_Win_copy_attr_function)(MPI_Win, int, void*, void*, void*, int*);
typedef int(MPI_Win_delete_attr_function)(MPI_Win, int, void*, void*);
typedef void(MPI_User_function)(void*, void*, int*, MPI_Datatype*);
typedef int(MPI_Grequest_query_function)(void*, MPI_Status*);
typedef int(MPI_Grequest_free_function)(void*);
typedef int(MPI_Grequest_cancel_function)(void*, int);
typedef int(MPI_Datarep_conversion_function)(void*, MPI_Datatype, int, void*, MPI_Offset, void*);
typedef int(MPI_Datarep_extent_function)(MPI_Datatype, MPI_Aint*, void*);

/* Built-in handles. */
#define MPI_COMM_NULL ((MPI_Comm)0x04000000)
#define MPI_COMM_WORLD ((MPI_Comm)0x44000000)
#define MPI_COMM_SELF ((MPI_Comm)0x44000001)
#define MPI_GROUP_NULL ((MPI_Group)0x08000000)
#define MPI_DATATYPE_NULL ((MPI_Datatype)0x0c000000)
#define MPI_REQUEST_NULL ((MPI_Request)0x2c000000)
#define MPI_INFO_NULL ((MPI_Info)0x1c000000)
#define MPI_ERRHANDLER_NULL ((MPI_Errhandler)0x14000000)
#define MPI_ERRORS_ARE_FATAL ((MPI_Errhandler)0x54000000)
#define MPI_ERRORS_RETURN ((MPI_Errhandler)0x54000001)
#define MPI_FILE_NULL ((MPI_File)0)
#define MPI_WIN_NULL ((MPI_Win)0x20000000)
#define MPI_MESSAGE_NULL ((MPI_Message)0x2c000000)
#define MPI_T_ENUM_NULL ((MPI_T_enum)0)
#define MPI_T_CVAR_HANDLE_NULL ((MPI_T_cvar_handle)0)
#define MPI_T_PVAR_HANDLE_NULL ((MPI_T_pvar_handle)0)
#define MPI_T_PVAR_SESSION_NULL ((MPI_T_pvar_session)0)

/* Built-in datatypes: the element size is in bits 8 to 15. */
#define MPI_CHAR ((MPI_Datatype)0x4c000101)
#define MPI_SIGNED_CHAR ((MPI_Datatype)0x4c000118)
#define MPI_UNSIGNED_CHAR ((MPI_Datatype)0x4c000102)
#define MPI_BYTE ((MPI_Datatype)0x4c00010d)
#define MPI_SHORT ((MPI_Datatype)0x4c000203)
#define MPI_UNSIGNED_SHORT ((MPI_Datatype)0x4c000204)
#define MPI_INT ((MPI_Datatype)0x4c000405)
#define MPI_UNSIGNED ((MPI_Datatype)0x4c000406)
#define MPI_FLOAT ((MPI_Datatype)0x4c00040a)
#define MPI_DOUBLE ((MPI_Datatype)0x4c00080b)
#define MPI_LONG_LONG ((MPI_Datatype)0x4c000809)
#define MPI_UNSIGNED_LONG_LONG ((MPI_Datatype)0x4c000819)

/* Reduction operations. */
#define MPI_OP_NULL ((MPI_Op)0x18000000)
#define MPI_MAX ((MPI_Op)0x58000001)
#define MPI_MIN ((MPI_Op)0x58000002)
#define MPI_SUM ((MPI_Op)0x58000003)
#define MPI_PROD ((MPI_Op)0x58000004)
#define MPI_LAND ((MPI_Op)0x58000005)
#define MPI_LOR ((MPI_Op)0x58000007)
#define MPI_BOR ((MPI_Op)0x58000008)

/* Attribute keys. */
#define MPI_TAG_UB 0x64400001

/* Ranks, tags and other special values. */
#define MPI_ANY_SOURCE (-2)
#define MPI_PROC_NULL (-1)
#define MPI_ANY_TAG (-1)
#define MPI_UNDEFINED (-32766)
#define MPI_IN_PLACE ((void*)-1)
#define MPI_STATUS_IGNORE ((MPI_Status*)1)
#define MPI_STATUSES_IGNORE ((MPI_Status*)1)
#define MPI_MAX_PORT_NAME 256
#define MPI_MAX_PROCESSOR_NAME 128
/* The smallest of the Windows implementations' (Microsoft MPI's), so that a
 * text that fits fits every caller's buffer. */
#define MPI_MAX_LIBRARY_VERSION_STRING 64
#define MPI_THREAD_SINGLE 0
#define MPI_THREAD_FUNNELED 1
#define MPI_THREAD_SERIALIZED 2
#define MPI_THREAD_MULTIPLE 3

/* Results of MPI_Comm_compare. */
#define MPI_IDENT 0
#define MPI_CONGRUENT 1
#define MPI_SIMILAR 2
#define MPI_UNEQUAL 3

/* The version of the MPI interface this header describes: the functions of
 * the binding table are those of MPI 3.1. */
#define MPI_VERSION 3
#define MPI_SUBVERSION 1

/* Error classes. */
#define MPI_SUCCESS 0
#define MPI_ERR_COMM 5
#define MPI_ERR_ARG 12
#define MPI_ERR_TRUNCATE 14
#define MPI_ERR_OTHER 15

#ifdef __cplusplus
#include <cstddef>

/* A handle's top two bits give its kind (1 built-in; 0 invalid, as for the
 * null handles); the next four its object type; a built-in datatype keeps
 * its element size in bits 8 to 15. The checks catch a mistyped value. */
namespace qvmpi_windows_mpi_abi {
constexpr unsigned handleKind(unsigned handle) { return handle >> 30; }
constexpr unsigned objectType(unsigned handle) { return (handle >> 26) & 0xfu; }
constexpr unsigned elementBytes(unsigned datatype) { return (datatype >> 8) & 0xffu; }
enum : unsigned { kInvalid = 0, kBuiltin = 1 };
enum : unsigned {
    kComm = 1,
    kGroup = 2,
    kDatatype = 3,
    kErrhandler = 5,
    kOp = 6,
    kInfo = 7,
    kAttribute = 9,
    kRequest = 11
};

constexpr bool is(unsigned handle, unsigned kind, unsigned type) {
    return handleKind(handle) == kind && objectType(handle) == type;
}
static_assert(is(MPI_COMM_NULL, kInvalid, kComm) && is(MPI_COMM_WORLD, kBuiltin, kComm) &&
                  is(MPI_COMM_SELF, kBuiltin, kComm) && MPI_COMM_SELF == MPI_COMM_WORLD + 1,
              "communicator handles");
static_assert(is(MPI_GROUP_NULL, kInvalid, kGroup) && is(MPI_INFO_NULL, kInvalid, kInfo) &&
                  is(MPI_REQUEST_NULL, kInvalid, kRequest) && is(MPI_DATATYPE_NULL, kInvalid, kDatatype) &&
                  is(MPI_ERRHANDLER_NULL, kInvalid, kErrhandler),
              "null handles");
static_assert(is(MPI_ERRORS_ARE_FATAL, kBuiltin, kErrhandler) && is(MPI_ERRORS_RETURN, kBuiltin, kErrhandler),
              "error handlers");
static_assert(is(MPI_OP_NULL, kInvalid, kOp) && is(MPI_MAX, kBuiltin, kOp) && is(MPI_MIN, kBuiltin, kOp) &&
                  is(MPI_SUM, kBuiltin, kOp) && is(MPI_PROD, kBuiltin, kOp) && is(MPI_LAND, kBuiltin, kOp) &&
                  is(MPI_LOR, kBuiltin, kOp) && is(MPI_BOR, kBuiltin, kOp),
              "reduction operations");
static_assert(is(MPI_TAG_UB, kBuiltin, kAttribute), "the tag upper bound is a built-in attribute key");
static_assert(is(MPI_CHAR, kBuiltin, kDatatype) && is(MPI_SIGNED_CHAR, kBuiltin, kDatatype) &&
                  is(MPI_UNSIGNED_CHAR, kBuiltin, kDatatype) && is(MPI_BYTE, kBuiltin, kDatatype) &&
                  is(MPI_SHORT, kBuiltin, kDatatype) && is(MPI_UNSIGNED_SHORT, kBuiltin, kDatatype) &&
                  is(MPI_INT, kBuiltin, kDatatype) && is(MPI_UNSIGNED, kBuiltin, kDatatype) &&
                  is(MPI_FLOAT, kBuiltin, kDatatype) && is(MPI_DOUBLE, kBuiltin, kDatatype) &&
                  is(MPI_LONG_LONG, kBuiltin, kDatatype) && is(MPI_UNSIGNED_LONG_LONG, kBuiltin, kDatatype),
              "built-in datatypes");
static_assert(elementBytes(MPI_CHAR) == sizeof(char) && elementBytes(MPI_SIGNED_CHAR) == sizeof(signed char) &&
                  elementBytes(MPI_UNSIGNED_CHAR) == 1 && elementBytes(MPI_BYTE) == 1 &&
                  elementBytes(MPI_SHORT) == sizeof(short) && elementBytes(MPI_UNSIGNED_SHORT) == sizeof(short) &&
                  elementBytes(MPI_INT) == sizeof(int) && elementBytes(MPI_UNSIGNED) == sizeof(unsigned) &&
                  elementBytes(MPI_FLOAT) == sizeof(float) && elementBytes(MPI_DOUBLE) == sizeof(double) &&
                  elementBytes(MPI_LONG_LONG) == sizeof(long long) &&
                  elementBytes(MPI_UNSIGNED_LONG_LONG) == sizeof(unsigned long long),
              "datatype sizes");
static_assert(sizeof(MPI_Comm) == 4 && sizeof(MPI_Datatype) == 4 && sizeof(MPI_Request) == 4, "32-bit handles");
static_assert(sizeof(MPI_Aint) == sizeof(void*), "MPI_Aint holds an address");
static_assert(sizeof(MPI_Aint) == 8 && sizeof(MPI_Offset) == 8 && sizeof(MPI_Count) == 8,
              "64-bit MPI_Aint, MPI_Offset and MPI_Count on Win64");
static_assert(sizeof(MPI_F08_status) == sizeof(MPI_Status), "the Fortran 2008 status has the same five words");
static_assert(sizeof(MPI_Status) == 20 && offsetof(MPI_Status, MPI_SOURCE) == 8 &&
                  offsetof(MPI_Status, MPI_TAG) == 12 && offsetof(MPI_Status, MPI_ERROR) == 16,
              "an MPI_Status is five 32-bit integers: count, cancelled, source, tag, error");
}  // namespace qvmpi_windows_mpi_abi
#endif

#ifdef __cplusplus
extern "C" {
#endif
#define QV_MPI_FUNCTION(ret, name, params, args) ret name params;
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
#ifdef __cplusplus
}
#endif

#endif
