// Interpreter (host/in.hpp, first half): a registry of named interpreter
// functions behind inCallFcn, with the built-ins "kelmor.mpiLibConf" and
// "mpiprofile", and the object classes with their save and load hooks.
//
// Objects and their hooks. An object whose class has a save hook is
// serialised in its saved form: an object of the same class marked as saved
// whose payload is the array the hook made (inRunSaveObjFunction makes it for
// the top-level array; kySerialize makes it for objects nested in cells,
// structs and properties). kyDeserialize gives saved forms back as they are;
// inRunLoadObjFunction turns every saved form, innermost first, into the
// object its class's load hook makes, in place; inValidateLoadedObject then
// refuses objects of unknown classes and saved forms that were not loaded.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostsupport/profiler_view.hpp"
#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {
namespace {

using detail::format;
using detail::raise;

// --- built-in functions -----------------------------------------------------------

// The MPI implementation used unless QVMPI_MPI_LIBRARY or the argument names
// another: Debian's MPICH, or Microsoft MPI on Windows.
// Extra libraries are a list in the form of PATH (Windows paths hold colons).
#if defined(_WIN32)
constexpr const char* kDefaultMpiLibrary = "msmpi.dll";
constexpr char kLibraryListSeparator = ';';
#else
constexpr const char* kDefaultMpiLibrary = "libmpich.so.12";
constexpr char kLibraryListSeparator = ':';
#endif

std::vector<std::string> splitLibraryList(const char* list) {
    std::vector<std::string> names;
    if (list == nullptr) return names;
    std::string text(list);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(kLibraryListSeparator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// [mainLibrary, extraLibraries] = kelmor.mpiLibConf() or kelmor.mpiLibConf(mainLibrary)
void mpiLibConf(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    if (nlhs > 2) kyErrMsg(kyTooManyOutputs);
    if (nrhs > 1) kyErrMsg(kyTooManyInputs);
    std::string mainLibrary = kDefaultMpiLibrary;
    if (const char* configured = std::getenv("QVMPI_MPI_LIBRARY"); configured != nullptr && *configured != '\0') {
        mainLibrary = configured;
    }
    if (nrhs == 1) {
        if (kyGetClassID(prhs[0]) != kyCHAR_CLASS || kyIsEmpty(prhs[0])) {
            raise("kelmor:mpiLibConf:badInput",
                  "kelmor.mpiLibConf: the MPI implementation library must be given as a non-empty string");
        }
        mainLibrary = textOf(prhs[0]);
    }
    std::vector<std::string> extras = splitLibraryList(std::getenv("QVMPI_MPI_EXTRA_LIBRARIES"));

    Array main(kyCreateString(mainLibrary.c_str()));
    Array cell;
    if (nlhs >= 2) {
        cell = Array::cellArray({1, extras.size()});
        for (std::size_t i = 0; i < extras.size(); ++i) cell.setCell(i, Array::string(extras[i]));
    }
    if (nlhs >= 1) plhs[0] = main.release();
    if (nlhs >= 2) plhs[1] = cell.release();
}

std::mutex profileMutex;
std::vector<std::string>& profileCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// mpiprofile('info'): the profiler's records as a struct with the fields
// messages (one element per record, labs shown as lab indices) and numlabs.
Array profileInfo() {
    const std::vector<MessagePassingRecord> records = profilerRecords();
    Array messages = Array::structArray(
        {"bytesSent", "destination", "bytesReceived", "source", "waitTime", "elapsedTime"}, {1, records.size()});
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MessagePassingRecord& record = records[i];
        messages.setField(i, "bytesSent", Array::scalar(double(record.bytesSent)));
        messages.setField(i, "destination", Array::scalar(qvhostsupport::shownLab(record.destination)));
        messages.setField(i, "bytesReceived", Array::scalar(double(record.bytesReceived)));
        messages.setField(i, "source", Array::scalar(qvhostsupport::shownLab(record.source)));
        messages.setField(i, "waitTime", Array::scalar(record.waitTime));
        messages.setField(i, "elapsedTime", Array::scalar(record.elapsedTime));
    }
    Array info = Array::structArray({"messages", "numlabs"});
    info.setField(0, "messages", std::move(messages));
    const std::optional<int> numLabs = qvhostsupport::profilerNumLabs(registeredNumLabsFunction(), mpiInitialized());
    info.setField(0, "numlabs", numLabs ? Array::scalar(*numLabs) : Array(kyCreateDoubleMatrix_730(0, 0, kyREAL)));
    return info;
}

// mpiprofile(args...): records the call. mpiprofile('info') answers with the
// records (profileInfo); other outputs, when asked, are empty doubles.
void mpiprofile(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    std::string call;
    for (int i = 0; i < nrhs; ++i) {
        if (i > 0) call += ' ';
        call += kyGetClassID(prhs[i]) == kyCHAR_CLASS ? textOf(prhs[i]) : "<" + describe(prhs[i]) + ">";
    }
    const bool isInfo = nrhs == 1 && call == "info";
    std::vector<Array> outputs;
    for (int i = 0; i < nlhs; ++i) {
        outputs.push_back(i == 0 && isInfo ? profileInfo() : Array(kyCreateDoubleMatrix_730(0, 0, kyREAL)));
    }
    {
        std::lock_guard<std::mutex> lock(profileMutex);
        profileCalls().push_back(std::move(call));
    }
    for (int i = 0; i < nlhs; ++i) plhs[i] = outputs[static_cast<std::size_t>(i)].release();
}

// --- registry ---------------------------------------------------------------------

std::mutex functionsMutex;
std::map<std::string, InterpreterFunction>& functions() {
    static std::map<std::string, InterpreterFunction> registry{
        {"kelmor.mpiLibConf", mpiLibConf},
        {"mpiprofile", mpiprofile},
    };
    return registry;
}

// --- object classes ---------------------------------------------------------------

struct ObjectClass {
    SaveHook save;
    LoadHook load;
};

std::mutex classesMutex;
std::map<std::string, ObjectClass>& classes() {
    static std::map<std::string, ObjectClass> registry;
    return registry;
}

bool findClass(const std::string& name, ObjectClass* found) {
    std::lock_guard<std::mutex> lock(classesMutex);
    auto entry = classes().find(name);
    if (entry == classes().end()) return false;
    *found = entry->second;  // a copy: hooks run without the lock
    return true;
}

// Loads every saved form in array, innermost first.
void loadObjects(kyArray* array) {
    switch (array->classId) {
        case kyCELL_CLASS:
            for (auto& element : array->cells->elements) loadObjects(element.get());
            return;
        case kySTRUCT_CLASS:
            for (auto& value : array->fields->values) loadObjects(value.get());
            return;
        case kyOBJECT_CLASS:
            break;
        default:
            return;
    }
    loadObjects(array->object->payload.get());
    if (!array->object->isSavedForm) return;
    ObjectClass objectClass;
    if (!findClass(array->object->className, &objectClass) || !objectClass.load) return;
    Array loaded = objectClass.load(array->object->payload.get());
    if (!loaded) {
        raise("kelmor:object:loadFailed",
              format("The load hook of class '%s' returned no array", array->object->className.c_str()));
    }
    kyArray* result = loaded.release();
    *array = std::move(*result);
    kyDestroyArray(result);
}

void validateObjects(const kyArray* array) {
    switch (array->classId) {
        case kyCELL_CLASS:
            for (const auto& element : array->cells->elements) validateObjects(element.get());
            return;
        case kySTRUCT_CLASS:
            for (const auto& value : array->fields->values) validateObjects(value.get());
            return;
        case kyOBJECT_CLASS:
            break;
        default:
            return;
    }
    const std::string& name = array->object->className;
    if (!isObjectClassRegistered(name)) {
        raise("kelmor:object:unknownClass",
              format("Cannot load an object of class '%s': the class is not known", name.c_str()));
    }
    if (array->object->isSavedForm) {
        raise("kelmor:object:notLoaded",
              format("An object of class '%s' is still in its saved form: the class has no load hook", name.c_str()));
    }
    validateObjects(array->object->payload.get());
}

}  // namespace

// --- API --------------------------------------------------------------------------------

void registerFunction(const std::string& name, InterpreterFunction function) {
    if (!function) raise("kelmor:interpreter:badFunction", "registerFunction: the function is empty");
    std::lock_guard<std::mutex> lock(functionsMutex);
    functions()[name] = std::move(function);
}

bool unregisterFunction(const std::string& name) {
    std::lock_guard<std::mutex> lock(functionsMutex);
    return functions().erase(name) > 0;
}

bool hasFunction(const std::string& name) {
    std::lock_guard<std::mutex> lock(functionsMutex);
    return functions().count(name) > 0;
}

void restoreBuiltinFunctions() {
    std::lock_guard<std::mutex> lock(functionsMutex);
    functions().clear();
    functions()["kelmor.mpiLibConf"] = mpiLibConf;
    functions()["mpiprofile"] = mpiprofile;
}

std::vector<std::string> mpiprofileCalls() {
    std::lock_guard<std::mutex> lock(profileMutex);
    return profileCalls();
}

void clearMpiprofileCalls() {
    std::lock_guard<std::mutex> lock(profileMutex);
    profileCalls().clear();
}

void registerObjectClass(const std::string& className, SaveHook save, LoadHook load) {
    if (className.empty()) raise("kelmor:object:badClassName", "registerObjectClass: the class name is empty");
    std::lock_guard<std::mutex> lock(classesMutex);
    classes()[className] = ObjectClass{std::move(save), std::move(load)};
}

bool unregisterObjectClass(const std::string& className) {
    std::lock_guard<std::mutex> lock(classesMutex);
    return classes().erase(className) > 0;
}

bool isObjectClassRegistered(const std::string& className) {
    std::lock_guard<std::mutex> lock(classesMutex);
    return classes().count(className) > 0;
}

void clearObjectClasses() {
    std::lock_guard<std::mutex> lock(classesMutex);
    classes().clear();
}

namespace detail {

kyArray* makeSavedForm(const kyArray* object) {
    if (object == nullptr || object->classId != kyOBJECT_CLASS || object->object->isSavedForm) return nullptr;
    ObjectClass objectClass;
    if (!findClass(object->object->className, &objectClass) || !objectClass.save) return nullptr;
    Array saved = objectClass.save(object);
    if (!saved) return nullptr;  // the hook chose to save the object as it is
    return makeObject(object->object->className, OwnedArray(saved.release()), true, object->dims).release();
}

void resetInterpreter() {
    restoreBuiltinFunctions();
    clearMpiprofileCalls();
    clearObjectClasses();
}

}  // namespace detail
}  // namespace qvhost

int inCallFcn(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], const char* name) {
    using qvhost::detail::format;
    using qvhost::detail::raise;
    if (name == nullptr) raise("kelmor:undefinedFunction", "inCallFcn: no function name was given");
    if (nlhs < 0 || nrhs < 0) raise("kelmor:interpreter:badArguments", "inCallFcn: negative argument count");
    if ((nlhs > 0 && plhs == nullptr) || (nrhs > 0 && prhs == nullptr)) {
        raise("kelmor:interpreter:badArguments", "inCallFcn: missing argument array");
    }
    qvhost::InterpreterFunction function;
    {
        std::lock_guard<std::mutex> lock(qvhost::functionsMutex);
        auto entry = qvhost::functions().find(name);
        if (entry == qvhost::functions().end()) {
            raise("kelmor:undefinedFunction", format("Undefined function or variable '%s'.", name));
        }
        function = entry->second;  // a copy: the function may replace itself while it runs
    }
    for (int i = 0; i < nlhs; ++i) plhs[i] = nullptr;
    auto destroyOutputs = [&] {
        for (int i = 0; i < nlhs; ++i) {
            kyDestroyArray(plhs[i]);
            plhs[i] = nullptr;
        }
    };
    try {
        function(nlhs, plhs, nrhs, prhs);
    } catch (...) {
        destroyOutputs();
        throw;
    }
    for (int i = 0; i < nlhs; ++i) {
        if (plhs[i] == nullptr) {
            destroyOutputs();
            raise("kelmor:interpreter:outputNotAssigned",
                  format("Function '%s' did not assign output %d of %d.", name, i + 1, nlhs));
        }
    }
    return 0;
}

const kyArray* inRunSaveObjFunction(const kyArray* array) {
    kyArray* saved = qvhost::detail::makeSavedForm(array);
    return saved != nullptr ? saved : array;
}

void inRunLoadObjFunction(kyArray* array) {
    if (array != nullptr) qvhost::loadObjects(array);
}

void inValidateLoadedObject(kyArray* array) {
    if (array != nullptr) qvhost::validateObjects(array);
}
