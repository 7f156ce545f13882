// An MPI for Windows programs under Wine that is Linux's MPICH: a Winelib
// DLL (built with wineg++; Wine loads it as msmpi.dll) whose exports take
// their arguments in the Microsoft x64 calling convention and call MPICH's
// function of the same name. MPICH's handle values, status layout and
// 64-bit address and count types are what the gateway's Windows MPI header
// describes, so arguments pass through unchanged. The labs of a job are
// Wine processes started by MPICH's launcher (mpiexec.mpich -n N wine64
// program.exe) and talk through MPICH as Linux processes do.
//
// The forwarders are made from the gateway's binding table: every function
// the gateway binds is exported (wine_msmpi.spec is written from the same
// table). Windows code passed to MPICH as a callback would be called in the
// wrong convention: MPI_Op_create's user function goes through a trampoline
// of its own; the other functions taking a callback (error handlers,
// attribute keys, generalised requests, data representations) are refused
// with MPI_ERR_OTHER. A function this MPICH lacks returns MPI_ERR_OTHER too.
#include <mpi.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#define QV_WINDOWS_ABI __attribute__((ms_abi))

// Weak, so that a function of the table that this MPICH lacks leaves its
// forwarder refusing instead of the DLL failing to load.
#define QV_MPI_FUNCTION(returnType, name, parameters, arguments) \
    extern "C" returnType name parameters __attribute__((weak));
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION

namespace {

template <typename T>
constexpr bool isFunctionPointer = std::is_pointer<T>::value&& std::is_function<std::remove_pointer_t<T>>::value;

template <typename Result, typename... Parameters>
constexpr bool takesCallback(Result (*)(Parameters...)) {
    return (isFunctionPointer<Parameters> || ...);
}
template <typename Result, typename... Parameters>
constexpr bool takesCallback(Result (*)(Parameters..., ...)) {
    return false;
}

template <typename Result>
Result refused() {
    if constexpr (std::is_same<Result, int>::value) {
        return MPI_ERR_OTHER;
    } else {
        return Result{};
    }
}

// MPI_Op_create: MPICH calls one of these trampolines, which calls the
// Windows function registered in its slot. A function registered again
// keeps its slot, so the slots bound the number of distinct functions.
using WindowsUserFunction = void(QV_WINDOWS_ABI*)(void*, void*, int*, MPI_Datatype*);
constexpr std::size_t kUserFunctionSlots = 64;
WindowsUserFunction userFunctions[kUserFunctionSlots];
std::mutex userFunctionMutex;

template <std::size_t Slot>
void callUserFunction(void* in, void* inout, int* length, MPI_Datatype* type) {
    userFunctions[Slot](in, inout, length, type);
}

template <std::size_t... Slots>
constexpr auto makeTrampolines(std::index_sequence<Slots...>) {
    return std::array<MPI_User_function*, sizeof...(Slots)>{&callUserFunction<Slots>...};
}

}  // namespace

#define QV_MPI_FUNCTION(returnType, name, parameters, arguments)    \
    extern "C" QV_WINDOWS_ABI returnType qvwine_##name parameters { \
        if constexpr (takesCallback(&name)) {                       \
            return refused<returnType>();                           \
        } else {                                                    \
            if (&name == nullptr) return refused<returnType>();     \
            return name arguments;                                  \
        }                                                           \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION

extern "C" QV_WINDOWS_ABI int qvwine_own_MPI_Op_create(WindowsUserFunction function, int commute, MPI_Op* op) {
    static const auto trampolines = makeTrampolines(std::make_index_sequence<kUserFunctionSlots>());
    std::size_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(userFunctionMutex);
        while (slot < kUserFunctionSlots && userFunctions[slot] != nullptr && userFunctions[slot] != function) ++slot;
        if (slot == kUserFunctionSlots) return MPI_ERR_OTHER;
        userFunctions[slot] = function;
    }
    return MPI_Op_create(trampolines[slot], commute, op);
}
