// Host array library: the arrays of the host language and the operations the
// gateway calls on them. A host implementation defines every function here.
#ifndef QVMPI_HOST_KY_HPP
#define QVMPI_HOST_KY_HPP

#include <cstddef>
#include <cstdint>

#include "host/host_export.hpp"

// A host array. Its layout is the host's own; the gateway only holds pointers.
struct kyArray_tag;
typedef kyArray_tag kyArray;

// Class codes of host arrays.
enum kyClassID : int {
    kyUNKNOWN_CLASS = 0,
    kyCELL_CLASS = 1,
    kySTRUCT_CLASS = 2,
    kyLOGICAL_CLASS = 3,
    kyCHAR_CLASS = 4,
    kyVOID_CLASS = 5,
    kyDOUBLE_CLASS = 6,
    kySINGLE_CLASS = 7,
    kyINT8_CLASS = 8,
    kyUINT8_CLASS = 9,
    kyINT16_CLASS = 10,
    kyUINT16_CLASS = 11,
    kyINT32_CLASS = 12,
    kyUINT32_CLASS = 13,
    kyINT64_CLASS = 14,
    kyUINT64_CLASS = 15,
    kyFUNCTION_CLASS = 16,
    kyOBJECT_CLASS = 18,
};

enum kyComplexity : int { kyREAL = 0, kyCOMPLEX = 1 };

// Standard error codes of kyErrMsg.
enum kyStandardError : int {
    kyTooManyInputs = 1,
    kyNotEnoughInputs = 2,
    kyTooManyOutputs = 3,
};

typedef std::size_t kySize;

// --- errors and warnings ------------------------------------------------------
// The two error calls never return: they unwind to the host (as a C++
// exception in the hosts of this project), so callers hold resources in RAII
// objects across them.
[[noreturn]] QVMPI_HOST_API void kyErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    QVMPI_PRINTF_FORMAT(2, 3);
[[noreturn]] QVMPI_HOST_API void kyErrMsg(int code);
// Called inside a handler (a catch block) of an error the host raised: that
// error's identifier, at most size - 1 characters and a terminating zero in
// buffer; an empty text when nothing, or no host error, is being handled.
QVMPI_HOST_API void kyCaughtErrorIdentifier(char* buffer, std::size_t size);
QVMPI_HOST_API void kyWarningMsgIdAndTxt(const char* identifier, const char* format, ...) QVMPI_PRINTF_FORMAT(2, 3);

// --- tests (no side effects) -------------------------------------------------------
QVMPI_HOST_API bool kyIsEmpty(const kyArray* array);
// One element of a numeric or logical class holding an integral value.
QVMPI_HOST_API bool kyIsIntScalar(const kyArray* array);
// A numeric vector (1-by-n or n-by-1, n >= 1) of integral values.
QVMPI_HOST_API bool kyIsIntVector(const kyArray* array);
QVMPI_HOST_API kyClassID kyGetClassID(const kyArray* array);
QVMPI_HOST_API kySize kyGetNumberOfElements(const kyArray* array);
QVMPI_HOST_API bool kyIsNumeric(const kyArray* array);  // real block plus optional imaginary block
QVMPI_HOST_API bool kyIsSparse(const kyArray* array);
QVMPI_HOST_API bool kyIsComplex(const kyArray* array);

// --- reads --------------------------------------------------------------------
QVMPI_HOST_API int kyGetScalarInt(const kyArray* array);
QVMPI_HOST_API double kyGetScalar(const kyArray* array);
// Converts the first count elements to int into buffer (raises when they are
// not integral values).
QVMPI_HOST_API void kyArgMustBeInts(const kyArray* array, int count, int* buffer);
QVMPI_HOST_API kySize kyGetNumberOfDimensions(const kyArray* array);
QVMPI_HOST_API const kySize* kyGetDimensions(const kyArray* array);
// Real and imaginary data blocks: contiguous, element after element. The real
// block of an array the caller owns is writable in place. Null when absent.
QVMPI_HOST_API void* kyGetData(const kyArray* array);
QVMPI_HOST_API void* kyGetImagData(const kyArray* array);
// Element of a cell array (not a copy; owned by the cell), or null.
QVMPI_HOST_API const kyArray* kyGetCell(const kyArray* array, kySize index);

// --- text and memory -----------------------------------------------------------
// Text of a char array as a new zero-terminated string (freed with kyFree or
// kyFreeEx), or null when the array is not a char array.
QVMPI_HOST_API char* kyArrayToString(const kyArray* array);
QVMPI_HOST_API void* kyMalloc(std::size_t bytes);
QVMPI_HOST_API void kyFree(void* pointer);
// Frees *pointer and sets it to null.
QVMPI_HOST_API void kyFreeEx(void** pointer);

// --- creation (the caller owns the new array) -------------------------------------
QVMPI_HOST_API kyArray* kyCreateDoubleScalar(double value);
QVMPI_HOST_API kyArray* kyCreateLogicalScalar(bool value);
QVMPI_HOST_API kyArray* kyCreateString(const char* text);
// A new array that shares the data of source (no copy of the data blocks).
QVMPI_HOST_API kyArray* kyCreateSharedDataCopy(const kyArray* source);
QVMPI_HOST_API kyArray* kyCreateDoubleMatrix_730(kySize rows, kySize columns, kyComplexity complexity);
QVMPI_HOST_API kyArray* kyCreateNumericMatrix_730(kySize rows, kySize columns, kyClassID classId,
                                                  kyComplexity complexity);
// The dimension list is copied. Data blocks are zero-filled.
QVMPI_HOST_API kyArray* kyCreateNumericArray_730(kySize numDims, const kySize* dims, kyClassID classId,
                                                 kyComplexity complexity);
// As kyCreateNumericArray_730 (same classes, dimensions and errors), but the
// real data block is left uninitialised: for a caller that overwrites every
// byte of it, such as a receive that lands MPI data in the block. The
// imaginary block, when complex, is zero-filled. An extension of the host
// boundary for speed: it spares zero-filling blocks that are overwritten anyway.
QVMPI_HOST_API kyArray* kyCreateUninitNumericArray(kySize numDims, const kySize* dims, kyClassID classId,
                                                   kyComplexity complexity);
QVMPI_HOST_API kyArray* kyCreateNumericScalar(kyClassID classId, kyComplexity complexity);
// A new 1-by-count cell array holding elements[0..count) in order (0-by-0
// when count is 0). Takes
// ownership of every element, also when it raises. An extension of the host
// boundary for the gathering collectives, whose results are cells.
QVMPI_HOST_API kyArray* kyCreateCellRow(kySize count, kyArray* const* elements);

// --- serialisation ---------------------------------------------------------------
// A new uint8 row array whose data block is the byte stream of array.
QVMPI_HOST_API kyArray* kySerialize(const kyArray* array);
// A new array from a stream made by kySerialize (on this or another lab);
// raises on a malformed stream.
QVMPI_HOST_API kyArray* kyDeserialize(const void* bytes, std::size_t length);

// --- freeing ------------------------------------------------------------------------
QVMPI_HOST_API void kyDestroyArray(kyArray* array);

#endif
